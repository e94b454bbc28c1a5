/*
 * Finds terminal64.exe files on this machine and lists them with the likeliest first.
 * detect_terminals() joins its searches in a fixed order: running processes, uninstall entries on
 * Windows, install folders, then data folders. detect_primary() takes the head of that list, so
 * the order decides the choice. DetectionPlaces carries the Wine prefixes, the process root and
 * the application data folder that the searches start from. Under Wine, Windows paths are mapped
 * to Unix ones and folder names are matched without regard to case.
 */
#include "agent/terminal_detection.h"

#include "utils/numfmt.h"
#include "utils/text.h"
#include "utils/whole_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#endif

namespace orvik::agent {

namespace fs = std::filesystem;

namespace {

// Kept in lower case because it is compared with names already folded to lower case.
constexpr const char* TERMINAL_EXE = "terminal64.exe";

// The last component of a Unix or Windows path.
std::string base_name(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool names_terminal(const std::string& path) { return utils::ascii_lower(base_name(path)) == TERMINAL_EXE; }

// `*`-only wildcard match, both sides already case-folded.
bool wildcard_match(const std::string& pattern, const std::string& name) {
    // On a mismatch the match goes back to the last star and lets it swallow one more character;
    // star is that star's place and mark the place in the name where its retry begins. For "*mt5*"
    // against "mmt5", the first m matches, the second is not t, so p returns to 1 and n moves to
    // 1; then mt5 matches and the last star is skipped as empty. Earlier stars need no retry, so
    // no recursion is needed.
    std::size_t p = 0, n = 0, star = std::string::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A process file as it stands; empty when the process has ended or is not ours to read.
std::string process_file(const fs::path& p) { return utils::read_whole_file(p).value_or(std::string()); }

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            parts.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Text after the last NUL still counts as a part. Empty parts between two NULs are kept: "a",
    // NUL, NUL, "b" gives three parts.
    if (!cur.empty()) parts.push_back(std::move(cur));
    return parts;
}

// The path of a mapped terminal64.exe in /proc/<pid>/maps: Wine maps the program's file
// itself, so this is where it really lies whatever the command line says.
std::string mapped_terminal(const fs::path& maps_file) {
    std::istringstream lines(process_file(maps_file));
    std::string line;
    while (std::getline(lines, line)) {
        // address perms offset dev inode   pathname (which may hold blanks)
        std::istringstream fields(line);
        std::string skip;
        // Skips the five columns before the path, and getline then takes the rest of the line
        // whole. That keeps the blanks in a path such as "/home/u/MetaTrader 5/terminal64.exe",
        // which reading by words would cut at the first one.
        for (int i = 0; i < 5 && (fields >> skip); ++i) {
        }
        std::string path;
        std::getline(fields, path);
        const auto start = path.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        path = path.substr(start);
        // Drops the kernel's labels such as [heap] and [stack], which stand where a path would.
        if (path.empty() || path[0] != '/') continue;
        if (names_terminal(path)) return path;
    }
    return {};
}

std::string environ_value(const std::vector<std::string>& environ, const std::string& name) {
    // The equals sign is part of the key, so HOME does not match an entry like HOMEDRIVE=C:. An
    // unset variable and an empty one both come back as an empty string.
    const std::string key = name + "=";
    for (const auto& entry : environ) {
        if (entry.rfind(key, 0) == 0) return entry.substr(key.size());
    }
    return {};
}

// A Wine process's prefix: its WINEPREFIX, else its HOME's .wine, else the first known.
fs::path process_prefix(const std::vector<std::string>& environ, const DetectionPlaces& places) {
    if (auto p = environ_value(environ, "WINEPREFIX"); !p.empty()) return p;
    if (auto home = environ_value(environ, "HOME"); !home.empty()) return fs::path(home) / ".wine";
    return places.wine_prefixes.empty() ? fs::path() : places.wine_prefixes.front();
}

void append_unique(std::vector<std::string>& out, std::set<std::string>& seen, const fs::path& p) {
    // The first find keeps its place and later duplicates are dropped, so the order of the
    // patterns survives as the order of preference. Paths are compared as text.
    if (seen.insert(p.string()).second) out.push_back(p.string());
}

std::vector<std::string> split_levels(const std::string& relative) {
    std::vector<std::string> levels;
    std::string cur;
    for (char c : relative) {
        // Both separators are accepted and empty levels dropped, so "users\*\AppData\Roaming"
        // gives four levels and a doubled or trailing separator adds none.
        if (c == '\\' || c == '/') {
            if (!cur.empty()) levels.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) levels.push_back(std::move(cur));
    return levels;
}


#ifdef _WIN32
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    // The first call only measures the bytes needed; the second fills a string of that size. The
    // length is passed explicitly, so no terminating NUL is counted.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// PowerShell's list of running terminal64 processes, one path per line; nothing when it
// cannot start or takes longer than 20 s.
std::vector<std::string> powershell_terminals() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return {};
    // The security attributes made both ends inheritable so that the child can write. The read end
    // is taken back out, as the child has no use for it.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = nullptr;  // its error output is not looked at
    si.hStdInput = nullptr;
    std::wstring cmd =
        L"powershell -NoProfile -NonInteractive -Command \"Get-Process -Name terminal64 -ErrorAction "
        L"SilentlyContinue | Select-Object -ExpandProperty Path\"";
    PROCESS_INFORMATION pi{};
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi);
    // The child has its own copy of the write end by now. With this one left open, the reader
    // below would never see the end of the output and its join would hang.
    CloseHandle(write_end);
    if (!started) {
        CloseHandle(read_end);
        return {};
    }
    std::string out;
    // The pipe is drained while the process runs; otherwise a long output could fill it and block
    // the child until the time limit.
    std::thread reader([&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    });
    const DWORD waited = WaitForSingleObject(pi.hProcess, 20000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    reader.join();
    CloseHandle(read_end);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Output of a process that was cut off may end in the middle of a path, so none of it is used.
    if (waited != WAIT_OBJECT_0) return {};
    std::vector<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Windows lines end in a carriage return and a line feed; getline removes only the line
        // feed, and the trim takes the rest.
        const std::string_view path = utils::trim(line, utils::BLANKS_AND_BREAKS);
        if (!path.empty()) paths.emplace_back(path);
    }
    return paths;
}

// Uninstall entries that mention MetaTrader or MT5 and point at a terminal.
std::vector<std::string> registry_terminals() {
    struct Root {
        HKEY hive;
        const wchar_t* path;
    };
    const Root roots[] = {
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    };
    std::vector<std::string> out;
    for (const auto& root : roots) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root.hive, root.path, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        for (DWORD i = 0;; ++i) {
            wchar_t sub[256];
            // Reset for each entry, because the call overwrites it with the length of the name it
            // returned.
            DWORD sub_len = 256;
            const LONG r = RegEnumKeyExW(key, i, sub, &sub_len, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS) continue;
            HKEY entry = nullptr;
            if (RegOpenKeyExW(key, sub, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
            std::string name, location, icon;
            for (DWORD j = 0;; ++j) {
                wchar_t value_name[16384];
                DWORD value_len = 16384;
                DWORD type = 0;
                std::vector<BYTE> data(65536);
                DWORD data_len = static_cast<DWORD>(data.size());
                if (RegEnumValueW(entry, j, value_name, &value_len, nullptr, &type, data.data(), &data_len) !=
                    ERROR_SUCCESS)
                    break;
                if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
                // The length comes in bytes, hence the division. Registry strings may be stored
                // with or without a closing NUL, so trailing ones are stripped afterwards.
                std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data_len / sizeof(wchar_t));
                while (!text.empty() && text.back() == L'\0') text.pop_back();
                const std::wstring n(value_name, value_len);
                if (n == L"DisplayName") name = utf8(text);
                else if (n == L"InstallLocation") location = utf8(text);
                else if (n == L"DisplayIcon") icon = utf8(text);
            }
            RegCloseKey(entry);
            const std::string words = utils::ascii_lower(name + " " + location + " " + icon);
            if (words.find("metatrader") == std::string::npos && words.find("mt5") == std::string::npos) continue;
            // The install folder is tried before the icon. Each may name the terminal itself,
            // another program beside it, or a folder, and the branches below take these in turn.
            for (std::string candidate : {location, icon}) {
                if (candidate.empty()) continue;
                // Registry values often put a path in quotes, which are not part of the file name.
                candidate.erase(std::remove(candidate.begin(), candidate.end(), '"'), candidate.end());
                const std::string low = utils::ascii_lower(candidate);
                std::error_code ec;
                // 14 is the length of terminal64.exe. The path is taken without a look at the
                // disk, since detect_terminals() later drops what is not a regular file.
                if (low.size() >= 14 && low.compare(low.size() - 14, 14, TERMINAL_EXE) == 0) {
                    out.push_back(candidate);
                } else if (low.size() >= 4 && low.compare(low.size() - 4, 4, ".exe") == 0) {
                    const fs::path exe = fs::path(candidate).parent_path() / TERMINAL_EXE;
                    if (fs::exists(exe, ec)) out.push_back(exe.string());
                } else if (fs::is_directory(candidate, ec)) {
                    const fs::path exe = fs::path(candidate) / TERMINAL_EXE;
                    if (fs::exists(exe, ec)) out.push_back(exe.string());
                }
            }
        }
        RegCloseKey(key);
    }
    return out;
}
#endif

}  // namespace

DetectionPlaces DetectionPlaces::from_environment() {
    DetectionPlaces places;
    auto add = [&places](const fs::path& p) {
        // Skips a prefix already listed, as when WINEPREFIX names the .wine folder in the home.
        if (!p.empty() && std::find(places.wine_prefixes.begin(), places.wine_prefixes.end(), p) ==
                              places.wine_prefixes.end())
            places.wine_prefixes.push_back(p);
    };
#ifndef _WIN32
    // WINEPREFIX comes before the default prefix, and the order counts: folders are searched in
    // this order, and process_prefix() falls back on the first entry.
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) add(prefix);
    if (const char* home = std::getenv("HOME"); home && *home) add(fs::path(home) / ".wine");
#endif
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) places.appdata = appdata;
    return places;
}

std::vector<fs::path> expand_pattern(const fs::path& base, const std::vector<std::string>& levels) {
    // Holds the paths that match the levels handled so far. With levels "Program Files",
    // "MetaTrader 5*" and "terminal64.exe", one folder may become two at the second level, and the
    // third keeps those that contain the file.
    std::vector<fs::path> current{base};
    for (const auto& level : levels) {
        // Levels without a star are also matched against the folder's listing instead of being
        // appended, since Wine programs ignore case while the Unix file system usually does not.
        const std::string pattern = utils::ascii_lower(level);
        const bool wild = pattern.find('*') != std::string::npos;
        std::vector<fs::path> next;
        for (const auto& dir : current) {
            std::error_code ec;
            fs::directory_iterator it(dir, ec);
            // A path that is a file, has vanished or may not be read ends its own branch and
            // leaves the others alone.
            if (ec) continue;
            std::vector<std::pair<std::string, fs::path>> hits;
            for (const auto& entry : it) {
                const std::string name = entry.path().filename().string();
                // As in a shell, a leading star does not match names that begin with a dot.
                if (wild && pattern[0] == '*' && !name.empty() && name[0] == '.') continue;
                std::string folded = utils::ascii_lower(name);
                if (wildcard_match(pattern, folded)) hits.emplace_back(std::move(folded), entry.path());
            }
            // A directory listing comes in no fixed order; sorting by the folded name gives the
            // same result on every run.
            std::sort(hits.begin(), hits.end());
            for (auto& hit : hits) next.push_back(std::move(hit.second));
        }
        current = std::move(next);
        if (current.empty()) break;
    }
    return current;
}

std::string wine_unix_path(const std::string& windows_path, const fs::path& prefix) {
    // Accepts only a full path with a drive letter, a colon and a separator. A bare
    // "terminal64.exe" or "C:terminal64.exe" gives an empty result, because the folder it refers
    // to is unknown here.
    if (prefix.empty() || windows_path.size() < 3 || !std::isalpha(static_cast<unsigned char>(windows_path[0])) ||
        windows_path[1] != ':' || (windows_path[2] != '\\' && windows_path[2] != '/'))
        return {};
    const char drive = utils::ascii_lower(windows_path[0]);
    fs::path root;
    if (drive == 'c') {
        // With the prefix /home/u/.wine, "C:\MT5\terminal64.exe" becomes
        // "/home/u/.wine/drive_c/MT5/terminal64.exe".
        root = prefix / "drive_c";
    } else {
        // dosdevices/<x>: is a link to the drive's folder, relative to dosdevices.
        std::error_code ec;
        const fs::path link = prefix / "dosdevices" / (std::string(1, drive) + ":");
        const fs::path target = fs::read_symlink(link, ec);
        if (ec) return {};
        // A relative target such as "../drive_d" is joined to dosdevices and normalised to
        // <prefix>/drive_d; an absolute one, such as "/" for z:, is used directly.
        root = (target.is_absolute() ? target : (prefix / "dosdevices" / target)).lexically_normal();
    }
    fs::path out = root;
    // substr(3) cuts off the drive, colon and separator. The levels keep the case they were
    // written in and are not checked against the disk.
    for (const auto& level : split_levels(windows_path.substr(3))) out /= level;
    return out.string();
}

std::vector<std::string> running_terminals(const DetectionPlaces& places) {
#ifdef _WIN32
    (void)places;
    return powershell_terminals();
#endif
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::error_code ec;
    fs::directory_iterator it(places.proc_root, ec);
    if (ec) return {};
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Process folders are named by the process number alone.
        const std::optional<std::int64_t> pid = utils::all_digits(name) ? utils::parse_whole(name) : std::nullopt;
        if (!pid) continue;
        const auto args = split_nul(process_file(entry.path() / "cmdline"));
        // Wine shows the Windows program as the command (its loader may come first).
        auto arg = std::find_if(args.begin(), args.end(), names_terminal);
        if (arg == args.end()) continue;
        // Three sources in order of trust: the mapped file, then an argument that is already a
        // Unix path, then a Windows path translated through the process's own prefix. The
        // environment is read only when the first two give nothing.
        std::string path = mapped_terminal(entry.path() / "maps");
        if (path.empty() && !arg->empty() && arg->front() == '/') path = *arg;
        if (path.empty()) {
            const auto environ = split_nul(process_file(entry.path() / "environ"));
            path = wine_unix_path(*arg, process_prefix(environ, places));
        }
        if (!path.empty()) found.emplace_back(*pid, path);
    }
    // Oldest process first: the terminal the user started first is the likelier choice.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

std::vector<std::string> install_folder_terminals(const DetectionPlaces& places) {
    // The install folders a terminal's setup offers, as found on Windows machines.
    static const char* const PATTERNS[] = {
        R"(Program Files\MetaTrader 5\terminal64.exe)",
        R"(Program Files (x86)\MetaTrader 5\terminal64.exe)",
        R"(Program Files\MetaTrader 5*\terminal64.exe)",
        R"(Program Files (x86)\MetaTrader 5*\terminal64.exe)",
        R"(Program Files\*\MetaTrader 5*\terminal64.exe)",
        R"(Program Files\*\*MT5*\terminal64.exe)",
        R"(Program Files\*\*MetaTrader*\terminal64.exe)",
        R"(Program Files (x86)\*\*MetaTrader*\terminal64.exe)",
    };
    std::vector<fs::path> drives;
#ifdef _WIN32
    drives.push_back("C:\\");
#endif
    for (const auto& prefix : places.wine_prefixes) drives.push_back(prefix / "drive_c");
    std::vector<std::string> out;
    std::set<std::string> seen;
    // Patterns form the outer loop, so a plain "MetaTrader 5" folder on a later drive still comes
    // before a looser match on the first. The wider patterns find the plain folders again, and
    // append_unique() drops those repeats.
    for (const char* pattern : PATTERNS) {
        for (const auto& drive : drives) {
            for (const auto& p : expand_pattern(drive, split_levels(pattern))) append_unique(out, seen, p);
        }
    }
    return out;
}

std::vector<std::string> data_folder_terminals(const DetectionPlaces& places) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    // The star stands for the folder between Terminal and the program, whatever its name. The same
    // tail serves the Wine user folders and the APPDATA folder below.
    const std::vector<std::string> tail{"MetaQuotes", "Terminal", "*", TERMINAL_EXE};
    for (const auto& prefix : places.wine_prefixes) {
        // Wine's user folders: AppData\Roaming since Wine 7, "Application Data" before.
        for (const char* roaming : {R"(users\*\AppData\Roaming)", R"(users\*\Application Data)"}) {
            auto levels = split_levels(roaming);
            levels.insert(levels.end(), tail.begin(), tail.end());
            for (const auto& p : expand_pattern(prefix / "drive_c", levels)) append_unique(out, seen, p);
        }
    }
    if (!places.appdata.empty()) {
        for (const auto& p : expand_pattern(places.appdata, tail)) append_unique(out, seen, p);
    }
    return out;
}

std::vector<std::string> detect_terminals(const DetectionPlaces& places) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    std::vector<std::string> uninstall_entries;
#ifdef _WIN32
    uninstall_entries = registry_terminals();
#endif
    // The sources stand in order of preference, and a path found by several keeps the place of the
    // first. Outside Windows the uninstall list stays empty and adds nothing.
    for (const auto& source : {running_terminals(places), uninstall_entries, install_folder_terminals(places),
                               data_folder_terminals(places)}) {
        for (const auto& path : source) {
            if (path.empty() || seen.count(path)) continue;
            std::error_code ec;
            // The one check that applies to every source: it removes stale uninstall entries,
            // translated paths that do not exist and folders that happen to bear the name. An
            // error counts as not a file.
            if (!fs::is_regular_file(path, ec)) continue;
            seen.insert(path);
            kept.push_back(path);
        }
    }
    return kept;
}

std::vector<std::string> detect_terminals() { return detect_terminals(DetectionPlaces::from_environment()); }

std::string detect_primary(const DetectionPlaces& places) {
    auto all = detect_terminals(places);
    // An empty string means that no terminal was found.
    return all.empty() ? std::string() : all.front();
}

std::string detect_primary() { return detect_primary(DetectionPlaces::from_environment()); }

}  // namespace orvik::agent
