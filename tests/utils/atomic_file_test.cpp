// The one way files are replaced: whole or not at all, with the mode the caller asks
// for from the first byte, links replaced rather than followed, nothing left behind.
#include "utils/atomic_file.h"
#include "utils/text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace orvik::test {
namespace {

namespace fs = std::filesystem;
using utils::write_file_atomically;

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky, so an
// unexpected special bit would show up too. If stat fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Counts the direct children of a folder, names starting with a dot included, which is how a
// leftover temporary file beside the target shows up.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, WritesTheContentWithTheCallersModeWhateverTheUmask) {
    TempDir dir;
    struct Case {
        mode_t mode;
        mode_t umask;
    };
    // A mode given only at creation is cut down by the umask: 0644 under 077 would end as 0600.
    // The second case catches that.
    for (const Case c : {Case{utils::PRIVATE_FILE_MODE, 022}, Case{0644, 077}, Case{0600, 0}}) {
        SCOPED_TRACE(c.mode);
        // The umask belongs to the whole process, so the old one is kept and put back for the
        // tests that follow.
        const mode_t old_umask = ::umask(c.umask);
        const fs::path file = dir / "settings.json";
        write_file_atomically(file, "first", c.mode);
        EXPECT_EQ(read_file(file), "first");
        EXPECT_EQ(mode_of(file), c.mode);
        // The second write replaces an existing file. The length of 18 is explicit (6 + 1 + 11),
        // because building the string from the literal alone would stop at the zero byte.
        write_file_atomically(file, std::string("second\0with a zero", 18), c.mode);
        EXPECT_EQ(read_file(file), std::string("second\0with a zero", 18));
        EXPECT_EQ(mode_of(file), c.mode);
        ::umask(old_umask);
        EXPECT_EQ(entries(dir.path()), 1u) << "a temporary file was left behind";
        fs::remove(file);
    }
}

TEST(AtomicFile, ALinkPlantedAtThePathIsReplacedNotFollowed) {
    TempDir dir;
    const fs::path target = dir / "elsewhere.txt";
    write_file(target, "keep me");
    const fs::path file = dir / "owner.json";
    fs::create_symlink(target, file);
    write_file_atomically(file, "secret", utils::PRIVATE_FILE_MODE);
    // Reading through a link would give the same content, so the entry's own type and the old
    // target are checked as well.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file), "secret");
    EXPECT_EQ(read_file(target), "keep me");
}

TEST(AtomicFile, AFailureThrowsNamingThePathAndLeavesTheOldFileAndNoLeftovers) {
    TempDir dir;
    const fs::path missing = dir / "no" / "such" / "folder" / "f.txt";
    try {
        write_file_atomically(missing, "x", 0600);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        // Missing parent folders are not created; the call fails, and the message has to contain
        // the full path.
        EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
    }
    // The path names a folder: the rename fails after the temporary file was written.
    const fs::path folder = dir / "a-folder";
    fs::create_directory(folder);
    write_file(folder / "inside", "old");
    EXPECT_THROW(write_file_atomically(folder, "new", 0600), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(read_file(folder / "inside"), "old");
    // The one entry is a-folder itself, so neither failed write left anything in the directory.
    EXPECT_EQ(entries(dir.path()), 1u) << "a temporary file was left behind";
}

TEST(TextTrim, RemovesTheGivenSetAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view set;
        std::string_view trimmed;
    };
    // Trimming stops at the first character outside the set: in the BLANKS case the newline is not
    // in it, so the space before the newline stays. An empty set removes nothing.
    const Case cases[] = {
        {"  a b \t", utils::WHITE_SPACE, "a b"},
        {"\r\n\f\va\v", utils::WHITE_SPACE, "a"},
        {" \t\n", utils::WHITE_SPACE, ""},
        {"", utils::WHITE_SPACE, ""},
        {"\t x \n", utils::BLANKS, "x \n"},
        {"--x-y--", "-", "x-y"},
        {"abc", "", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(utils::trim(c.text, c.set), c.trimmed) << '"' << c.text << '"';
}

}  // namespace
}  // namespace orvik::test
