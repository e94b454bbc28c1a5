/*
 * Checks where the program keeps its files in its two layouts, packaged and development, and what
 * the first start writes. Each test points the path functions at a temporary folder through
 * overrides and environment variables, so the real user folders are not used. The overrides
 * outlast the call that sets them, so they have to be cleared when a test ends. In the packaged
 * layout data goes to a per-user folder; in development it stays under the project folder.
 */
#include "tests/support/temp_dir.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

namespace orvik::utils {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Puts the program in the packaged layout with its executable in <tmp>/prefix/bin.
class PackagedLayout : public ::testing::Test {
protected:
    void SetUp() override {
        set_frozen_override(true);
        fs::create_directories(tmp / "prefix" / "bin");
        // The shipped resources are looked up relative to this folder, in ../share, so it has to
        // be the bin folder and not the prefix.
        set_install_dir_override(tmp.path() / "prefix" / "bin");
    }
    void TearDown() override {
        // Clearing both overrides lets a later test in the same process see the development layout
        // again.
        set_frozen_override(std::nullopt);
        set_install_dir_override(std::nullopt);
    }
    TempDir tmp;
};

TEST_F(PackagedLayout, EveryWritableFileLiesInTheLocalAppDataFolder) {
    ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").c_str());
    // Set as well, to show that LOCALAPPDATA wins when both are present.
    ScopedEnv roaming("APPDATA", (tmp.path() / "roaming").c_str());
    fs::path root = tmp.path() / "local" / "OrvikBotTrader";
    EXPECT_EQ(app_dir(), root);
    // The test never creates this folder, so asking for the path must have done it.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(settings_path(), root / "settings.json");
    EXPECT_EQ(default_db_path(), root / "trades.db");
    EXPECT_EQ(admin_config_path(), root / "admin.json");
    EXPECT_EQ(admin_db_path(), root / "control.db");
    EXPECT_EQ(log_file_path(), root / "logs" / "bot.log");
}

TEST_F(PackagedLayout, FallsBackToAppDataThenToTheHomeFolder) {
    // Null and empty values are separate cases with the same outcome: an empty variable must not
    // count as a folder.
    struct Case {
        const char* local;
        const char* roaming;
        fs::path expected;
    };
    // The cases keep bare pointers into this string, so it needs a name and must live as long as
    // they do.
    const std::string roaming_dir = (tmp.path() / "roaming").string();
    const Case cases[] = {
        {"", roaming_dir.c_str(), tmp.path() / "roaming" / "OrvikBotTrader"},
        {nullptr, roaming_dir.c_str(), tmp.path() / "roaming" / "OrvikBotTrader"},
        {"", "", tmp.path() / "home" / ".OrvikBotTrader"},
        {nullptr, nullptr, tmp.path() / "home" / ".OrvikBotTrader"},
    };
    ScopedEnv home("HOME", (tmp.path() / "home").c_str());
    for (const auto& c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local);
        ScopedEnv roaming("APPDATA", c.roaming);
        EXPECT_EQ(app_dir(), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(PackagedLayout, FirstRunCopiesTheShippedSettingsByteForByte) {
    ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").c_str());
    fs::path dist = tmp.path() / "prefix" / "share" / "OrvikBotTrader" / "config" / "settings.dist.json";
    // The text has line breaks and no final newline, so parsing and rewriting it as JSON would
    // most likely show up as a difference.
    test::write_file(dist, "{\n  \"dry_run\": true\n}");
    EXPECT_EQ(resource_dir(), tmp.path() / "prefix" / "share" / "OrvikBotTrader");
    fs::path p = ensure_user_settings();
    EXPECT_EQ(test::read_file(p), "{\n  \"dry_run\": true\n}");
}

TEST_F(PackagedLayout, FirstRunWithoutShippedSettingsWritesTheMinimalText) {
    ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").c_str());
    // With no share folder in place, resources are looked for beside the executable.
    EXPECT_EQ(resource_dir(), install_dir());
    fs::path p = ensure_user_settings();
    EXPECT_EQ(test::read_file(p),
              "{\n  \"dry_run\": true,\n  \"mt5\": {\"login\": 0, \"password\": \"\", \"server\": \"\"}\n}\n");
}

TEST_F(PackagedLayout, AnExistingSettingsFileIsNeverOverwritten) {
    ScopedEnv local("LOCALAPPDATA", (tmp.path() / "local").c_str());
    // Text that is not JSON shows that an existing file is left alone whatever it holds, neither
    // repaired nor replaced.
    test::write_file(settings_path(), "not even json");
    ensure_user_settings();
    EXPECT_EQ(test::read_file(settings_path()), "not even json");
}

TEST(DevelopmentLayout, KeepsSettingsUnderConfigAndDatabasesUnderDatabase) {
    TempDir tmp;
    set_project_dir_override(tmp.path());
    EXPECT_FALSE(is_frozen());
    EXPECT_EQ(app_dir(), tmp.path());
    EXPECT_EQ(install_dir(), tmp.path());
    EXPECT_EQ(resource_dir(), tmp.path());
    EXPECT_EQ(settings_path(), tmp.path() / "config" / "settings.json");
    EXPECT_EQ(default_db_path(), tmp.path() / "database" / "trades.db");
    EXPECT_EQ(admin_db_path(), tmp.path() / "database" / "control.db");
    // Unlike the settings and databases, this file lies directly in the project folder.
    EXPECT_EQ(admin_config_path(), tmp.path() / "admin.json");
    // The loader writes the defaults later; start-up writes nothing here.
    ensure_user_settings();
    EXPECT_FALSE(fs::exists(settings_path()));
    // The folder is made even though the file is not, so a later write finds it in place.
    EXPECT_TRUE(fs::is_directory(settings_path().parent_path()));
    // The override would otherwise send later tests to a folder that belongs to this one.
    set_project_dir_override(std::nullopt);
}

}  // namespace
}  // namespace orvik::utils
