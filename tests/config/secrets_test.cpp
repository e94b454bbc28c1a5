/*
 * These tests follow secrets from the record or the environment to their use, and from the record
 * to disk and back. Resolving prefers the environment and trims blanks, while the disk warnings
 * look at the record alone. Saving blanks a secret unless its remember flag is set, in which case
 * a protected form is written that loading opens again. The bridge token is not kept on disk in
 * either case. The startup check that refuses live trading without a usable stop loss is covered
 * here too.
 */
#include "config/app_config.h"
#include "config/secrets.h"
#include "platform/secret_box.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvik::config {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;

TEST(ResolveSecrets, EnvironmentWinsUnlessItHoldsOnlyBlanks) {
    AppConfig c;
    c.mt5.password = "  from-file ";
    c.telegram.bot_token = "tok-file";
    struct Case {
        const char* env;
        const char* mt5;
        const char* telegram;
    };
    // A value of blanks counts as unset, so the second row falls back to the record just like the
    // first. Both sources are trimmed: "  from-file " comes back as "from-file".
    const Case cases[] = {
        {nullptr, "from-file", "tok-file"},
        {"   ", "from-file", "tok-file"},
        {" from-env ", "from-env", "from-env"},
    };
    for (const auto& k : cases) {
        // Both guards live for one turn of the loop, so each row sets its own environment.
        ScopedEnv a(ENV_MT5_PASSWORD, k.env);
        ScopedEnv b(ENV_TELEGRAM_TOKEN, k.env);
        EXPECT_EQ(resolve_mt5_password(c), k.mt5);
        EXPECT_EQ(resolve_telegram_token(c), k.telegram);
    }
    // With no value in either place the result is an empty string, not an error.
    AppConfig empty;
    ScopedEnv a(ENV_MT5_PASSWORD, nullptr);
    EXPECT_EQ(resolve_mt5_password(empty), "");
}

TEST(SecretsOnDisk, WarnInOrderOnlyForSecretsTheRecordHolds) {
    AppConfig c;
    // A password held only in the environment gives no warning, because it is not in the record
    // that would be saved.
    ScopedEnv env(ENV_MT5_PASSWORD, "only-in-env");
    EXPECT_TRUE(secrets_on_disk_warnings(c).empty());
    c.telegram.bot_token = "t";
    c.mt5_bridge.token = "b";
    // Blanks alone do not count as a stored password, so two notices are expected and not three.
    c.mt5.password = "   ";
    auto w = config_security_notices(c);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "Telegram bot token is stored in settings.json. Prefer ORVIK_TELEGRAM_BOT_TOKEN instead.");
    EXPECT_EQ(w[1], "Bridge token is stored in settings.json. Prefer the ORVIK_BRIDGE_TOKEN environment variable instead.");
    // With all three secrets set, the password warning must move to the front, ahead of Telegram
    // and the bridge.
    c.mt5.password = "p";
    EXPECT_EQ(secrets_on_disk_warnings(c).front(),
              "MT5 password is stored in settings.json. Prefer an already-logged-in MT5 terminal, or set "
              "ORVIK_MT5_PASSWORD.");
}

TEST(HardenRuntimeConfig, RefusesLiveTradingWithoutAStopLoss) {
    // A plain test for sl <= 0 would let NaN through, since comparisons with it are false, and
    // also positive infinity. Both must be refused, so the value has to be finite as well as above
    // zero.
    for (double sl : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()}) {
        AppConfig c;
        c.dry_run = false;
        c.stop_loss_points = sl;
        // The record is changed in place and the returned list says why; an empty list means that
        // nothing was forced.
        auto notices = harden_runtime_config(c);
        EXPECT_TRUE(c.dry_run);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], "Live mode disabled at startup: stop_loss_points must be > 0. Forced dry_run=true.");
    }
    AppConfig live;
    live.dry_run = false;
    EXPECT_TRUE(harden_runtime_config(live).empty());
    EXPECT_FALSE(live.dry_run);
}

TEST(SanitizeForDisk, BlanksSecretsUnlessRememberedAndNeverKeepsTheBridgeToken) {
    AppConfig c;
    c.mt5.password = "pw";
    c.telegram.bot_token = "tok";
    c.mt5_bridge.token = "bridge";
    AppConfig plain = sanitize_config_for_disk(c);
    EXPECT_EQ(plain.mt5.password, "");
    EXPECT_EQ(plain.telegram.bot_token, "");
    EXPECT_EQ(plain.mt5_bridge.token, "");
    EXPECT_EQ(c.mt5.password, "pw") << "the given record must not change";

    // The same record is cleaned again with both flags set, so the flags alone account for the
    // different result.
    c.mt5.remember_password = true;
    c.telegram.remember_token = true;
    AppConfig kept = sanitize_config_for_disk(c);
    EXPECT_TRUE(platform::is_protected(kept.mt5.password));
    EXPECT_TRUE(platform::is_protected(kept.telegram.bot_token));
    // The protected form is random Base64 and may hold any short run of letters, so the
    // check is that it differs from the clear text and opens back to it with this user's key.
    EXPECT_NE(kept.mt5.password, "pw");
    EXPECT_EQ(platform::unprotect_secret(kept.mt5.password), "pw");
    EXPECT_EQ(platform::unprotect_secret(kept.telegram.bot_token), "tok");
    EXPECT_EQ(kept.mt5_bridge.token, "");
}

TEST(RememberedSecrets, RoundTripThroughTheFileInProtectedForm) {
    TempDir tmp;
    AppConfig c;
    c.mt5.password = "s3cret-pässword";
    c.mt5.remember_password = true;
    c.telegram.bot_token = "123:ABC";
    c.telegram.remember_token = true;
    c.mt5_bridge.token = "bridge-token";
    save_config(c, tmp / "settings.json");
    std::string text = read_file(tmp / "settings.json");
    // Only the ASCII part of the password is searched for. The file writes ä as an escape, so a
    // search for the whole password could miss a clear copy.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("123:ABC"), std::string::npos);
    EXPECT_EQ(text.find("bridge-token"), std::string::npos);
    AppConfig back = load_config(tmp / "settings.json");
    EXPECT_EQ(back.mt5.password, "s3cret-pässword");
    EXPECT_EQ(back.telegram.bot_token, "123:ABC");
    EXPECT_EQ(back.mt5_bridge.token, "");
}

TEST(RememberedSecrets, AClearSecretInTheFileStillLoadsAndIsProtectedOnTheNextSave) {
    TempDir tmp;
    test::write_file(tmp / "settings.json", R"({"mt5": {"password": "clear", "remember_password": true}})");
    AppConfig c = load_config(tmp / "settings.json");
    EXPECT_EQ(c.mt5.password, "clear");
    save_config(c, tmp / "settings.json");
    // The quotes make this match the whole JSON value. Base64 has no quote character, so a chance
    // run of the same letters cannot fail the test.
    EXPECT_EQ(read_file(tmp / "settings.json").find("\"clear\""), std::string::npos);
    EXPECT_EQ(load_config(tmp / "settings.json").mt5.password, "clear");
}

TEST(RememberedSecrets, ADamagedProtectedValueFailsToLoadInsteadOfBecomingThePassword) {
    TempDir tmp;
    // The prefix marks the value as protected, so text behind it that cannot be opened must raise
    // ConfigError. The remember flag is not set here, which shows that the check does not depend
    // on it.
    std::string bad = std::string(platform::PROTECTED_PREFIX) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    test::write_file(tmp / "settings.json", R"({"mt5": {"password": ")" + bad + R"("}})");
    EXPECT_THROW(load_config(tmp / "settings.json"), ConfigError);
}

}  // namespace
}  // namespace orvik::config
