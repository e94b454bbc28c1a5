// Reading a file whole: every byte, and a failure never mistaken for an empty file.
#include "utils/whole_file.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvik::test {
namespace {

using utils::FileReadError;
using utils::read_whole_file;

TEST(WholeFile, GivesEveryByteAndTellsEmptyFromMissing) {
    TempDir dir;
    // Larger than one read, with zero bytes and line ends that a text stream would touch.
    std::string bytes;
    for (int i = 0; i < 200'000; ++i) bytes += static_cast<char>(i % 251);
    bytes += std::string("\r\n\0end", 6);
    write_file(dir / "data.bin", bytes);
    write_file(dir / "empty", "");

    EXPECT_EQ(read_whole_file(dir / "data.bin"), bytes);
    EXPECT_EQ(read_whole_file(dir / "empty"), std::string());

    FileReadError why;
    EXPECT_EQ(read_whole_file(dir / "missing", &why), std::nullopt);
    EXPECT_TRUE(why.at_open);
    EXPECT_EQ(why.error, ENOENT);
    EXPECT_EQ(why.reason(), "No such file or directory");
    EXPECT_EQ(read_whole_file(dir / "missing"), std::nullopt) << "no place for the reason is fine";
}

TEST(WholeFile, AFolderOpensButCannotBeRead) {
    TempDir dir;
    FileReadError why;
    EXPECT_EQ(read_whole_file(dir.path(), &why), std::nullopt);
    EXPECT_FALSE(why.at_open);
    EXPECT_EQ(why.error, EISDIR);
}

TEST(WholeFile, ReadsProcessFilesThatClaimNoSize) {
    // /proc files report a size of 0 and are read until the kernel says the end.
    const auto cmdline = read_whole_file("/proc/self/cmdline");
    ASSERT_TRUE(cmdline.has_value());
    EXPECT_NE(cmdline->find("orvik_tests_utils"), std::string::npos) << *cmdline;
}

TEST(WholeFile, OutsideFilesCanBeReadWithoutLinksAndUpToALimit) {
    TempDir dir;
    write_file(dir / "ten", "0123456789");
    std::filesystem::create_symlink(dir / "ten", dir / "link");
    const utils::WholeFileLimits strict{.follow_links = false, .max_bytes = 10};
    EXPECT_EQ(read_whole_file(dir / "ten", nullptr, strict), "0123456789");  // exactly the limit
    EXPECT_EQ(read_whole_file(dir / "link"), "0123456789");

    FileReadError why;
    EXPECT_EQ(read_whole_file(dir / "link", &why, strict), std::nullopt);
    EXPECT_TRUE(why.at_open);
    EXPECT_EQ(why.error, ELOOP);

    // Refused from its size, before a byte is read: a sparse gigabyte costs nothing.
    write_file(dir / "huge", "x");
    std::filesystem::resize_file(dir / "huge", 1'000'000'000);
    EXPECT_EQ(read_whole_file(dir / "huge", &why, strict), std::nullopt);
    EXPECT_TRUE(why.at_open);
    EXPECT_EQ(why.error, EFBIG);
    EXPECT_EQ(why.size, 1'000'000'000u);
    write_file(dir / "eleven", "0123456789!");
    EXPECT_EQ(read_whole_file(dir / "eleven", &why, strict), std::nullopt);
    EXPECT_EQ(why.size, 11u);
}

}  // namespace
}  // namespace orvik::test
