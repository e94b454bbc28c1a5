// Terminal detection against a fake /proc and a fake Wine prefix: which terminals are
// found, in which order, and what is dropped.
#include "agent/terminal_detection.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::agent {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Paths = std::vector<std::string>;

// Builds a throwaway process table and Wine prefix on disk and points the detection at them
// through places, so results do not depend on what is installed or running on the machine. Tests
// add files with install(), add processes with process(), and may change places before they call
// the detection.
class DetectionTest : public ::testing::Test {
protected:
    DetectionTest() {
        // Process root and prefix start out present but empty, so a test sees just the terminals
        // it adds itself.
        places.proc_root = tmp / "proc";
        places.wine_prefixes = {prefix};
        fs::create_directories(places.proc_root);
        fs::create_directories(prefix / "drive_c");
    }

    // A terminal64.exe (or another file) under drive_c; returns its full path.
    std::string install(const std::string& relative) {
        const fs::path p = prefix / "drive_c" / relative;
        write_file(p, "MZ");
        return p.string();
    }

    // A process in the fake /proc: NUL-separated command line, optional maps and environ.
    void process(int pid, const Paths& args, const std::string& mapped = "", const Paths& environ = {}) {
        const fs::path dir = places.proc_root / std::to_string(pid);
        std::string cmdline;
        // Each argument ends with a NUL, the last one too, which is how Linux lays out cmdline;
        // environ below is written the same way.
        for (const auto& a : args) cmdline += a + '\0';
        write_file(dir / "cmdline", cmdline);
        // These two mappings are in each fake process: one without a path and one of a Wine
        // library. Neither may be taken for a terminal.
        std::string maps = "7f0000000000-7f0000001000 r--p 00000000 00:00 0 \n"
                           "7f0000001000-7f0000002000 r-xp 00000000 08:01 1234   /usr/lib/wine/x86_64-unix/ntdll.so\n";
        // The path is the rest of the line and may contain spaces, as in "Program Files", so
        // splitting the line at blanks would cut it short.
        if (!mapped.empty()) maps += "140000000-140001000 r--p 00000000 08:01 5678                       " + mapped + "\n";
        write_file(dir / "maps", maps);
        std::string env;
        for (const auto& e : environ) env += e + '\0';
        write_file(dir / "environ", env);
    }

    // Must stay above prefix: members are initialised in the order of declaration, and prefix is
    // built from tmp.
    TempDir tmp;
    fs::path prefix = tmp / "home" / ".wine";
    DetectionPlaces places;
};

TEST_F(DetectionTest, NothingAnywhereGivesAnEmptyListAndAnEmptyPrimary) {
    EXPECT_EQ(detect_terminals(places), Paths{});
    EXPECT_EQ(detect_primary(places), "");
    // Places that do not exist at all must also give an empty list and not an error.
    places.proc_root = tmp / "no-such-proc";
    places.wine_prefixes = {tmp / "no-such-prefix"};
    places.appdata = (tmp / "no-such-appdata").string();
    EXPECT_EQ(detect_terminals(places), Paths{});
}

TEST_F(DetectionTest, ARunningTerminalAlsoInstalledIsListedOnceAtTheRunningPosition) {
    const auto idle = install("Program Files (x86)/MetaTrader 5/terminal64.exe");
    const auto running = install("Program Files/MetaTrader 5/terminal64.exe");
    // This terminal can be found twice, through its process and through its install folder, but
    // the list below holds it once.
    process(4242, {R"(C:\Program Files\MetaTrader 5\terminal64.exe)"}, running);
    EXPECT_EQ(detect_terminals(places), (Paths{running, idle}));
    EXPECT_EQ(detect_primary(places), running);
}

TEST_F(DetectionTest, TwoRunningTerminalsComeFirstOldestProcessFirst) {
    const auto idle = install("Program Files/MetaTrader 5/terminal64.exe");
    const auto a = install("Program Files/Broker A/MetaTrader 5 A/terminal64.exe");
    const auto b = install("Program Files/Broker B/MetaTrader 5 B/terminal64.exe");
    // Process 900 is written before 77, yet the terminal of 77 has to come first: the order
    // follows the process number and not the order of creation.
    process(900, {R"(C:\Program Files\Broker B\MetaTrader 5 B\terminal64.exe)"}, b);
    process(77, {R"(C:\Program Files\Broker A\MetaTrader 5 A\terminal64.exe)", "/portable"}, a);
    process(12, {"/usr/bin/bash"});
    process(13, {"wineserver"});
    EXPECT_EQ(running_terminals(places), (Paths{a, b}));
    // The idle terminal comes last although its folder is the plain "MetaTrader 5" one, which
    // leads the list when folders alone are searched.
    EXPECT_EQ(detect_terminals(places), (Paths{a, b, idle}));
}

TEST_F(DetectionTest, RunningTerminalWithoutAReadableMappingIsFoundThroughItsCommandLine) {
    // None of the folders in this test lies under Program Files, so the install folder search
    // cannot find them and each result has to come from a process.
    const fs::path other = tmp / "other-prefix";
    write_file(other / "drive_c/MT5/terminal64.exe", "MZ");
    write_file(prefix / "drive_c/Trading/terminal64.exe", "MZ");
    const fs::path home = tmp / "bob";
    write_file(home / ".wine/drive_c/Bob MT5/Terminal64.exe", "MZ");
    // Its own WINEPREFIX, the prefix of its HOME, a Unix path given to the loader, none.
    process(10, {R"(C:\MT5\terminal64.exe)"}, "", {"PATH=/usr/bin", "WINEPREFIX=" + other.string()});
    // The drive letter is in lower case here, and the prefix is the .wine folder below the HOME of
    // the process, not one from places.
    process(11, {R"(c:\Bob MT5\Terminal64.exe)"}, "", {"HOME=" + home.string()});
    // The terminal is the second argument, so looking at the first one alone would miss it.
    process(12, {"/usr/bin/wine", (prefix / "drive_c/Trading/terminal64.exe").string()});
    // No such file exists in the prefix, so this process must add nothing to the list.
    process(13, {R"(C:\Gone\terminal64.exe)"});
    EXPECT_EQ(detect_terminals(places),
              (Paths{(other / "drive_c/MT5/terminal64.exe").string(),
                     (home / ".wine/drive_c/Bob MT5/Terminal64.exe").string(),
                     (prefix / "drive_c/Trading/terminal64.exe").string()}));
}

TEST_F(DetectionTest, ProcessesThatOnlyResembleATerminalAreIgnored) {
    install("Tools/terminal64.exe.bak");
    install("Tools/myterminal64.exe");
    process(20, {R"(C:\Tools\terminal64.exe.bak)"});
    process(21, {R"(C:\Tools\myterminal64.exe)"});
    // The entry "self" is not a process number. Its command line names a terminal, and still it
    // must add nothing.
    write_file(places.proc_root / "self/cmdline", std::string(R"(C:\Tools\terminal64.exe)") + '\0');
    EXPECT_EQ(running_terminals(places), Paths{});
}

TEST_F(DetectionTest, InstallFolderPatternsFindTheUsualFoldersOnly) {
    struct Case {
        const char* folder;
        bool found;
    };
    // A folder matches directly under Program Files when its name begins with "MetaTrader 5", or
    // one vendor folder further down. "MetaTrader 5/Nested" fails because the inner name does not
    // match, and a bare "MetaTrader 5" fails because it is not under Program Files.
    const Case cases[] = {
        {"Program Files/MetaTrader 5", true},
        {"Program Files (x86)/MetaTrader 5", true},
        {"Program Files/MetaTrader 5 IC Markets", true},
        {"Program Files (x86)/MetaTrader 5 Pepperstone", true},
        {"Program Files/Broker One/MetaTrader 5 Demo", true},
        {"Program Files/Broker Two/Broker MT5 Terminal", true},
        {"Program Files/Broker Three/XM MetaTrader", true},
        {"Program Files (x86)/Broker Four/Alpari MetaTrader", true},
        {"program files/metatrader 5 lower", true},
        {"Program Files (x86)/Broker Five/Five MT5", false},  // the MT5 pattern is 64-bit only
        {"Program Files/Other App", false},
        {"Program Files/MetaTrader 5/Nested", false},
        {"MetaTrader 5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        TempDir fresh;
        DetectionPlaces p = places;
        // Each case gets a prefix of its own that replaces the one from the fixture, so a folder
        // left by an earlier case cannot show up in a later one.
        p.wine_prefixes = {fresh.path()};
        write_file(fresh / "drive_c" / c.folder / "terminal64.exe", "MZ");
        // The expected path keeps the spelling used on disk, also for the lower case folder that
        // matched without regard to case.
        const Paths expected = c.found ? Paths{(fresh.path() / "drive_c" / c.folder / "terminal64.exe").string()}
                                       : Paths{};
        EXPECT_EQ(detect_terminals(p), expected);
    }
}

TEST_F(DetectionTest, InstallFoldersComeInPatternOrderThenNameOrderWithTheirOwnSpelling) {
    // Installed out of order on purpose. The exact 64-bit folder comes first, then the exact x86
    // one, then the names with a suffix, where "A" sorts before "b", and the vendor folder last.
    const auto star_b = install("Program Files/MetaTrader 5 b/terminal64.exe");
    const auto star_a = install("Program Files/MetaTrader 5 A/TERMINAL64.EXE");
    const auto exact86 = install("Program Files (x86)/MetaTrader 5/terminal64.exe");
    const auto exact = install("Program Files/MetaTrader 5/terminal64.exe");
    const auto vendor = install("Program Files/Vendor/Vendor MT5/terminal64.exe");
    // The folder name matches but there is no terminal in it, so it must not be listed.
    install("Program Files/MetaTrader 5 C/readme.txt");
    EXPECT_EQ(install_folder_terminals(places), (Paths{exact, exact86, star_a, star_b, vendor}));
}

TEST_F(DetectionTest, DataFoldersUnderEveryUserAndUnderAppdata) {
    const auto roaming = install("users/alice/AppData/Roaming/MetaQuotes/Terminal/D0E8209F77C8CF37AD8BF550E51FF075/terminal64.exe");
    const auto old_wine = install("users/bob/Application Data/MetaQuotes/Terminal/ABC/terminal64.exe");
    // A data folder without a terminal gives nothing, and the hidden folder on the next line is
    // passed over although it does contain one.
    install("users/alice/AppData/Roaming/MetaQuotes/Terminal/Common/readme.txt");
    install("users/alice/AppData/Roaming/MetaQuotes/Terminal/.hidden/terminal64.exe");
    const fs::path appdata = tmp / "appdata";
    write_file(appdata / "MetaQuotes/Terminal/F00/terminal64.exe", "MZ");
    // appdata is not set yet, so the third terminal is missing here. Once set, it is searched
    // after the users of the prefix.
    EXPECT_EQ(detect_terminals(places), (Paths{roaming, old_wine}));
    places.appdata = appdata.string();
    EXPECT_EQ(detect_terminals(places),
              (Paths{roaming, old_wine, (appdata / "MetaQuotes/Terminal/F00/terminal64.exe").string()}));
}

TEST_F(DetectionTest, EveryPrefixIsSearched) {
    const fs::path second = tmp / "second";
    write_file(second / "drive_c/Program Files/MetaTrader 5/terminal64.exe", "MZ");
    const auto first = install("Program Files/MetaTrader 5/terminal64.exe");
    // Results follow the order of the prefixes, so the terminal of the added prefix comes second.
    places.wine_prefixes.push_back(second);
    EXPECT_EQ(detect_terminals(places),
              (Paths{first, (second / "drive_c/Program Files/MetaTrader 5/terminal64.exe").string()}));
}

TEST_F(DetectionTest, AFolderNamedLikeTheTerminalIsNotATerminal) {
    fs::create_directories(prefix / "drive_c/Program Files/MetaTrader 5/terminal64.exe");
    // The folder search goes by name alone and returns the directory; detect_terminals() is what
    // drops entries that are not files.
    EXPECT_EQ(install_folder_terminals(places).size(), 1u);
    EXPECT_EQ(detect_terminals(places), Paths{});
}

TEST(WinePath, DrivePathsBecomeFoldersOfThePrefix) {
    TempDir tmp;
    const fs::path prefix = tmp / "pfx";
    fs::create_directories(prefix / "dosdevices");
    // The link is relative to dosdevices, so D: leads to drive_d beside it, and the expected path
    // holds no "..". The target need not exist, because the conversion does not need the file.
    fs::create_symlink("../drive_d", prefix / "dosdevices/d:");
    fs::create_symlink("/", prefix / "dosdevices/z:");
    struct Case {
        std::string windows;
        std::string unix_path;
    };
    // C: has no link here and still maps to drive_c. E: has neither, so the result is empty, as it
    // is for paths without a drive letter. Both kinds of slash are accepted.
    const Case cases[] = {
        {R"(C:\Program Files\MetaTrader 5\terminal64.exe)", (prefix / "drive_c/Program Files/MetaTrader 5/terminal64.exe").string()},
        {"c:/MT5/terminal64.exe", (prefix / "drive_c/MT5/terminal64.exe").string()},
        {R"(D:\Brokers\terminal64.exe)", (prefix / "drive_d/Brokers/terminal64.exe").string()},
        {R"(Z:\opt\mt5\terminal64.exe)", "/opt/mt5/terminal64.exe"},
        {R"(E:\no\such\drive.exe)", ""},
        {R"(\relative\terminal64.exe)", ""},
        {"terminal64.exe", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(wine_unix_path(c.windows, prefix), c.unix_path) << c.windows;
    // Without a prefix there is nothing to resolve against, even for drive C.
    EXPECT_EQ(wine_unix_path(R"(C:\x.exe)", ""), "");
}

TEST(ExpandPattern, MatchesWithoutRegardToCaseInNameOrder) {
    TempDir tmp;
    for (const char* name : {"beta MT5", "Alpha mt5", "gamma", ".MT5 hidden"}) fs::create_directories(tmp / "root" / name);
    // Two of the four names match. ".MT5 hidden" contains the text too, but a leading dot keeps it
    // out, and "gamma" does not contain it.
    const auto hits = expand_pattern(tmp / "root", {"*Mt5*"});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].filename(), "Alpha mt5");
    EXPECT_EQ(hits[1].filename(), "beta MT5");
    EXPECT_EQ(expand_pattern(tmp / "root", {"GAMMA"}).size(), 1u);
    // Each element of the pattern is one folder level: "*" matches the visible folders, but none
    // of them contains "missing", so there is no hit.
    EXPECT_EQ(expand_pattern(tmp / "root", {"*", "missing"}).size(), 0u);
    EXPECT_EQ(expand_pattern(tmp / "nowhere", {"*"}).size(), 0u);
}

TEST(DetectionPlacesFromEnvironment, WinePrefixThenHomeWineWithoutRepeats) {
    {
        ScopedEnv a("WINEPREFIX", "/srv/wine-mt5");
        ScopedEnv b("HOME", "/home/trader");
        ScopedEnv c("APPDATA", nullptr);
        const auto p = DetectionPlaces::from_environment();
        // The prefix named by WINEPREFIX comes before the default one, so its terminals are listed
        // first.
        EXPECT_EQ(p.wine_prefixes, (std::vector<fs::path>{"/srv/wine-mt5", "/home/trader/.wine"}));
        EXPECT_EQ(p.appdata, "");
        EXPECT_EQ(p.proc_root, "/proc");
    }
    {
        // Both variables lead to the same folder here, which must be searched once or its
        // terminals would be found twice.
        ScopedEnv a("WINEPREFIX", "/home/trader/.wine");
        ScopedEnv b("HOME", "/home/trader");
        ScopedEnv c("APPDATA", "/data/roaming");
        const auto p = DetectionPlaces::from_environment();
        EXPECT_EQ(p.wine_prefixes, (std::vector<fs::path>{"/home/trader/.wine"}));
        EXPECT_EQ(p.appdata, "/data/roaming");
    }
    {
        // An empty WINEPREFIX counts as not set; taken literally it would add an empty path to the
        // prefixes.
        ScopedEnv a("WINEPREFIX", "");
        ScopedEnv b("HOME", nullptr);
        EXPECT_TRUE(DetectionPlaces::from_environment().wine_prefixes.empty());
    }
}

}  // namespace
}  // namespace orvik::agent
