/*
 * Checks the life of the dashboard key file: made on the first read, stored sealed, replaced by a
 * rotation and made anew when its content cannot be used. The tests set the fixture's key object
 * beside short-lived ones built on the same path, which stand for other processes. The file is all
 * that these objects are given in common, so equal keys mean that one wrote what the other read.
 */
#include "control/dashboard_key.h"

#include "platform/secret_box.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace orvik::control {
namespace {

namespace fs = std::filesystem;

class DashboardKeyTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path file = dir / "data" / "dashboard.key";
    DashboardKey key{file};
};

TEST_F(DashboardKeyTest, IsMadeOnFirstNeedSealedAndReadableByTheOwnerOnly) {
    EXPECT_FALSE(fs::exists(file));
    const std::string k = key.current();
    EXPECT_EQ(k.size(), 43u);
    // These characters need no escaping, so the key can go as it is into ?key= and the cookie.
    EXPECT_EQ(k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string stored = test::read_file(file);
    EXPECT_EQ(stored.find(k), std::string::npos);
    // The sealed value is the file's first line.
    EXPECT_TRUE(platform::is_protected(stored.substr(0, stored.find('\n'))));

    EXPECT_EQ(key.current(), k);
    EXPECT_EQ(DashboardKey(file).current(), k);  // another process reads the same key
}

TEST_F(DashboardKeyTest, RotationHereOrInAnotherProcessReplacesTheKeyAtOnce) {
    const std::string first = key.current();
    const std::string second = key.rotate();
    EXPECT_NE(second, first);
    EXPECT_EQ(key.current(), second);
    EXPECT_FALSE(key.matches(first));

    // The owner setup tool rotates in its own process; this one notices the new file.
    const std::string third = DashboardKey(file).rotate();
    EXPECT_EQ(key.current(), third);
    EXPECT_TRUE(key.matches(third));
    EXPECT_FALSE(key.matches(second));
}

TEST_F(DashboardKeyTest, OnlyTheExactKeyMatches) {
    const std::string k = key.current();
    std::string flipped = k;
    flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
    // Empty, one short, one too long, one character changed, and the right length with other
    // content.
    for (const std::string& wrong : {std::string(), k.substr(0, 42), k + "x", flipped, std::string(43, 'A')})
        EXPECT_FALSE(key.matches(wrong)) << wrong;
    EXPECT_TRUE(key.matches(k));
}

TEST_F(DashboardKeyTest, AnUnreadableFileIsReplacedByANewKey) {
    // The first text lacks the sealed prefix; the second has it but holds nothing that unseals.
    // The second also overwrites a good file the same object has already read.
    for (const std::string& damage : {std::string("not sealed at all"), std::string(platform::PROTECTED_PREFIX) + "AAAA"}) {
        test::write_file(file, damage);
        const std::string k = key.current();
        EXPECT_EQ(k.size(), 43u);
        EXPECT_EQ(DashboardKey(file).current(), k);
    }
}

}  // namespace
}  // namespace orvik::control
