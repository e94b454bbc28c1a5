/*
 * Exercises the owner's credentials against a real JSON file in a temporary folder, checking both
 * what the calls return and what they leave on disk. A case seeds the file by hand and calls the
 * object, or calls the object and parses the file again, so the file is the state they share.
 * Reads and checks answer from defaults when the file is missing or damaged, while calls that may
 * write throw on a damaged one. Time comes from a clock the fixture moves, which drives session
 * expiry and the failure window. Session checks depend on the signing key, generation and
 * ended-session list stored in the file, so tests edit those between issuing and verifying.
 */
#include "control/owner_credentials.h"

#include "tests/support/temp_dir.h"
#include "utils/base64.h"
#include "utils/crypto.h"
#include "utils/paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace orvik::control {
using namespace orvik::utils;
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Credentials on a file in a fresh folder, read through a clock the test moves.
class OwnerCredentialsTest : public ::testing::Test {
protected:
    // Members are initialised in this order: `file` is built from `dir`, and `creds` takes `file`.
    // Moving `dir` below them would use it before it exists.
    test::TempDir dir;
    fs::path file = dir / "admin.json";
    // The extra 250 ms make rounding visible: a session issued now must count its expiry from
    // 1'700'000'000, not from the fraction.
    TimePoint clock_now = TimePoint(1'700'000'000s) + 250ms;
    // The lambda reads `clock_now` at each call, so assigning to it moves time for this object and
    // for others built on the same lambda.
    OwnerCredentials creds{[this] { return clock_now; }, file};

    // Parses the disk contents afresh on each call. The ordered JSON type keeps the members as the
    // file lists them, which the order checks through `keys` rely on.
    Json file_json() const { return Json::parse(test::read_file(file)); }

    static std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> out;
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
        return out;
    }

    // An owner file whose hash was made with `iterations` rounds (cheap in tests).
    void write_password_file(const std::string& user, const std::string& password, long long iterations,
                             Json stored_iterations) {
        // The hash is made with `iterations` while the file records `stored_iterations`, so a test
        // can let the two disagree, such as 1000 against 1001. The raw salt bytes go into the
        // hash; the file holds them as hexadecimal.
        std::string salt = random_bytes(16);
        Json j = {{"username", user},
                  {"salt", hex_encode(salt)},
                  {"password_hash", hex_encode(pbkdf2_hmac_sha256(password, salt, iterations))},
                  {"pbkdf2_iterations", stored_iterations}};
        test::write_file(file, j.dump(2));
    }
};

// The order in which a written file lists its known members. Members the program does not know
// follow after these.
const std::vector<std::string> KNOWN_ORDER = {"username",        "salt",          "password_hash",
                                              "pbkdf2_iterations", "path_token", "signing_key",
                                              "mail_passphrase", "session_generation", "revoked_sessions"};

TEST(OwnerPathToken, NeverHoldsAForbiddenWordAndOnlyLettersAndDigits) {
    std::set<std::string> seen;
    // A forbidden word would turn up by chance in few tokens, so one draw would prove little; many
    // draws give it room to appear.
    for (int i = 0; i < 20000; ++i) {
        std::string t = new_path_token();
        ASSERT_FALSE(t.empty());
        ASSERT_LE(t.size(), 16u);
        for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
        // The search runs on a lower-cased copy, so a word in mixed case is caught as well.
        std::string lower = t;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto w : FORBIDDEN_SEGMENTS) ASSERT_EQ(lower.find(w), std::string::npos) << t;
        seen.insert(t);
    }
    // The set drops duplicates, so a size equal to the number of draws means no token came twice.
    EXPECT_EQ(seen.size(), 20000u);
}

TEST(OwnerSigningKey, Is32RandomBytesInPaddedUrlSafeBase64) {
    std::string k = new_signing_key();
    // 32 bytes are ten groups of three, giving 40 characters, plus two bytes left over, giving
    // three characters and one "=": 44 in all.
    EXPECT_EQ(k.size(), 44u);
    EXPECT_EQ(k.back(), '=');
    EXPECT_EQ(k.find_first_of("+/"), std::string::npos);
    EXPECT_EQ(base64url_decode(k).size(), 32u);
    EXPECT_NE(new_signing_key(), k);
}

TEST_F(OwnerCredentialsTest, MissingFileReadsAsDefaultsWithoutCreatingIt) {
    OwnerConfig c = creds.load_config();
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(c.password_hash, "");
    EXPECT_EQ(c.pbkdf2_iterations, PBKDF2_ITERATIONS);
    EXPECT_EQ(c.path_token, "");
    EXPECT_FALSE(creds.is_configured());
    EXPECT_FALSE(creds.verify_password("owner", "whatever1"));
    EXPECT_EQ(creds.get_mail_passphrase(), "");
    // None of the reads above may create the file as a side effect.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(OwnerCredentialsTest, EnsureConfigWritesTokenAndKeyOnceInMemberOrder) {
    OwnerConfig c = creds.ensure_config();
    ASSERT_TRUE(fs::exists(file));
    Json j = file_json();
    EXPECT_EQ(keys(j), KNOWN_ORDER);
    EXPECT_EQ(j["path_token"], c.path_token);
    EXPECT_EQ(j["signing_key"], c.signing_key);
    // The count is written out instead of using `PBKDF2_ITERATIONS`, so changing that constant
    // makes this check fail.
    EXPECT_EQ(j["pbkdf2_iterations"], 240000);
    EXPECT_EQ(j["username"], "");
    // Two-space indentation, and only the owner may read the secrets.
    EXPECT_NE(test::read_file(file).find("\n  \"username\": \"\""), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file-type bits that `st_mode` also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing is left behind by the temporary-file write.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A second call with nothing missing must not write at all. Equal text alone would not show a
    // rewrite of the same bytes, so the modification time is compared too.
    auto before = fs::last_write_time(file);
    std::string text = test::read_file(file);
    OwnerConfig again = creds.ensure_config();
    EXPECT_EQ(again.path_token, c.path_token);
    EXPECT_EQ(again.signing_key, c.signing_key);
    EXPECT_EQ(test::read_file(file), text);
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(creds.get_path_token(), c.path_token);
}

TEST_F(OwnerCredentialsTest, EnsureConfigFillsOnlyWhatIsMissing) {
    test::write_file(file, R"({"path_token": "Keep1t", "mail_passphrase": "lantern"})");
    OwnerConfig c = creds.ensure_config();
    EXPECT_EQ(c.path_token, "Keep1t");
    EXPECT_EQ(c.signing_key.size(), 44u);
    EXPECT_EQ(file_json()["mail_passphrase"], "lantern");
    EXPECT_EQ(file_json()["signing_key"], c.signing_key);
}

TEST_F(OwnerCredentialsTest, UnknownMembersSurviveEveryWriteInTheirOrder) {
    // The file starts with known and unknown members mixed, and three different writing calls
    // follow; each must carry the unknown ones through its own read and write.
    test::write_file(file, R"({"zeta": 1, "username": "kim", "nested": {"b": [1, 2.5, null], "a": "\u00e9"},
                               "path_token": "", "alpha": true})");
    creds.ensure_config();
    creds.rotate_path_token();
    creds.set_mail_passphrase("harbor");
    Json j = file_json();
    std::vector<std::string> want = KNOWN_ORDER;
    // Known members move to the front in their fixed order, and the others keep their order from
    // the file: zeta, nested, alpha.
    want.insert(want.end(), {"zeta", "nested", "alpha"});
    EXPECT_EQ(keys(j), want);
    EXPECT_EQ(j["zeta"], 1);
    // `dump()` without arguments leaves non-ASCII text as UTF-8, so the é appears here as itself
    // even though the file holds it escaped.
    EXPECT_EQ(j["nested"].dump(), R"({"b":[1,2.5,null],"a":"é"})");
    EXPECT_EQ(j["alpha"], true);
    EXPECT_EQ(j["username"], "kim");
    // Non-ASCII text is written escaped, as the rest of our JSON files.
    EXPECT_NE(test::read_file(file).find("\\u00e9"), std::string::npos);
}

// A file that exists but cannot be used must never be written over: it may hold the
// only copy of the owner's password hash.
TEST_F(OwnerCredentialsTest, DamagedFileIsReadAsDefaultsAndNeverWrittenOver) {
    // The cases cover text that does not parse, JSON that is not an object, and members of the
    // wrong type. One bad member spoils the whole file: with `"many"` as the count, the readable
    // username "kim" is not used either.
    const std::string cases[] = {
        "{\"username\": \"kim\", \"password_hash\": \"ab",  // cut short
        "",
        "[1, 2, 3]",
        "\"just text\"",
        R"({"username": 5, "password_hash": "abcd"})",
        R"({"username": "kim", "pbkdf2_iterations": "many"})",
        R"({"username": "kim", "pbkdf2_iterations": 2.5})",
        R"({"username": "kim", "extra": )" + std::string(20000, '[') + std::string(20000, ']') + "}",  // too deep
        "{\"username\": \"k\xff\"}",  // not UTF-8
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        test::write_file(file, text);
        EXPECT_EQ(creds.load_config().username, "");
        EXPECT_FALSE(creds.is_configured());
        EXPECT_FALSE(creds.verify_password("kim", "password"));
        EXPECT_FALSE(creds.session_verify(std::string("abc.def")));
        EXPECT_EQ(creds.get_mail_passphrase(), "");
        // The six calls from here on would each need to write, or might. They must throw before
        // touching the file, which the byte comparison at the end of the loop confirms.
        EXPECT_THROW(creds.ensure_config(), OwnerFileError);
        EXPECT_THROW(creds.get_path_token(), OwnerFileError);
        EXPECT_THROW(creds.rotate_path_token(), OwnerFileError);
        EXPECT_THROW(creds.set_mail_passphrase("x"), OwnerFileError);
        EXPECT_THROW(creds.issue_session(), OwnerFileError);
        // Handing over a complete config does not help: the existing file is still examined before
        // it is replaced.
        EXPECT_THROW(creds.save_config(OwnerConfig{}), OwnerFileError);
        EXPECT_EQ(test::read_file(file), text);
    }
    // The check before hashing still answers first; the hash itself then meets the damaged file.
    EXPECT_EQ(creds.set_password(" ", "password1"), "A username is required.");
    // The file still holds the loop's last case, the one with the invalid byte, which is why the
    // next line compares against that text.
    EXPECT_THROW(creds.set_password("kim", "password1"), OwnerFileError);
    EXPECT_EQ(test::read_file(file), "{\"username\": \"k\xff\"}");

    // That the call throws is already asserted in the loop; this block examines the message, which
    // must name the file so the owner can find it.
    try {
        creds.ensure_config();
    } catch (const OwnerFileError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
}

TEST_F(OwnerCredentialsTest, SomethingOtherThanAFileAtThePathIsLeftAlone) {
    // A directory at the path counts as unusable, not as missing, so `ensure_config` must throw
    // instead of creating a file there.
    fs::create_directory(file);
    EXPECT_FALSE(creds.is_configured());
    EXPECT_THROW(creds.ensure_config(), OwnerFileError);
    EXPECT_TRUE(fs::is_directory(file));
}

TEST_F(OwnerCredentialsTest, NullMembersCountAsTheirDefaults) {
    // Null in a known member reads as that member's default, so the null token is drawn anew. Null
    // in an unknown member is data and stays null.
    test::write_file(file, R"({"username": null, "path_token": null, "pbkdf2_iterations": null, "x": null})");
    OwnerConfig c = creds.ensure_config();
    EXPECT_EQ(c.username, "");
    EXPECT_FALSE(c.path_token.empty());
    EXPECT_EQ(c.pbkdf2_iterations, PBKDF2_ITERATIONS);
    EXPECT_TRUE(file_json()["x"].is_null());
}

TEST_F(OwnerCredentialsTest, SetPasswordChecksItsInputs) {
    struct Case {
        std::string user, password, error;
    };
    // The last case is seven é characters in 14 bytes. It is refused, so the minimum of eight
    // counts characters, not bytes.
    const Case cases[] = {
        {"", "password1", "A username is required."},
        {"   ", "password1", "A username is required."},
        {"\t\xe3\x80\x80\n", "password1", "A username is required."},  // ideographic space counts as blank
        {"owner", "", "Password must be at least 8 characters."},
        {"owner", "1234567", "Password must be at least 8 characters."},
        {"owner", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "Password must be at least 8 characters."},
    };
    for (const auto& c : cases) EXPECT_EQ(creds.set_password(c.user, c.password), c.error) << c.user << "/" << c.password;
    // A refusal comes before any write, so after all these cases there is still no file.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(OwnerCredentialsTest, SetPasswordStoresASaltedHashAndVerifiesExactly) {
    // The username is trimmed before it is stored, "  owner " becoming "owner". The password is
    // kept exactly, as the spaced one further down shows.
    ASSERT_EQ(creds.set_password("  owner ", "12345678"), "");
    Json j = file_json();
    EXPECT_EQ(keys(j), KNOWN_ORDER);
    EXPECT_EQ(j["username"], "owner");
    EXPECT_EQ(j["pbkdf2_iterations"], 240000);
    std::string salt = j["salt"], hash = j["password_hash"];
    // Hexadecimal doubles the length: 16 salt bytes give 32 digits, and the 32-byte SHA-256 result
    // gives 64.
    EXPECT_EQ(salt.size(), 32u);
    EXPECT_EQ(hash.size(), 64u);
    // The salt enters the hash as decoded bytes. Hashing its hexadecimal text instead would give
    // another result and make stored passwords fail.
    EXPECT_EQ(hash, hex_encode(pbkdf2_hmac_sha256("12345678", hex_decode(salt), 240000)));
    EXPECT_EQ(hex_encode(hex_decode(salt)), salt);  // lowercase
    // Setting a password on a missing file also draws the path token, so no earlier
    // `ensure_config` is needed.
    EXPECT_FALSE(j["path_token"].get<std::string>().empty());
    EXPECT_TRUE(creds.is_configured());

    EXPECT_TRUE(creds.verify_password("owner", "12345678"));
    EXPECT_FALSE(creds.verify_password("Owner", "12345678"));
    // Verification does not trim the username the way `set_password` does, so a leading space
    // fails.
    EXPECT_FALSE(creds.verify_password(" owner", "12345678"));
    EXPECT_FALSE(creds.verify_password("owner", "12345679"));
    EXPECT_FALSE(creds.verify_password("owner", " 12345678"));

    // A new password gets a new salt; the old password stops working.
    ASSERT_EQ(creds.set_password("owner", " spaced pass "), "");
    EXPECT_NE(file_json()["salt"], salt);
    EXPECT_TRUE(creds.verify_password("owner", " spaced pass "));
    EXPECT_FALSE(creds.verify_password("owner", "spaced pass"));
    EXPECT_FALSE(creds.verify_password("owner", "12345678"));
}

TEST_F(OwnerCredentialsTest, VerifyPasswordUsesTheStoredIterationCount) {
    // This file has no path token or signing key; checking a password must work without them.
    write_password_file("kim", "correct horse", 1000, 1000);
    EXPECT_TRUE(creds.verify_password("kim", "correct horse"));
    EXPECT_FALSE(creds.verify_password("kim", "correct horsE"));

    // A hash made with another count than the stored one never matches.
    write_password_file("kim", "correct horse", 1000, 1001);
    EXPECT_FALSE(creds.verify_password("kim", "correct horse"));

    // Missing or zero means the standard count.
    write_password_file("kim", "correct horse", PBKDF2_ITERATIONS, 0);
    // The file stores 0 while the hash was made with the standard count, so the check passes only
    // if zero is replaced by that count.
    EXPECT_TRUE(creds.verify_password("kim", "correct horse"));
    Json j = file_json();
    j.erase("pbkdf2_iterations");
    test::write_file(file, j.dump());
    EXPECT_TRUE(creds.verify_password("kim", "correct horse"));

    // The hash really was made with 1000 rounds, so a check that dropped the minus sign would
    // wrongly accept the password.
    write_password_file("kim", "correct horse", 1000, -1000);
    EXPECT_FALSE(creds.verify_password("kim", "correct horse"));
}

TEST_F(OwnerCredentialsTest, BadStoredSaltOrHashFailsEveryCheck) {
    write_password_file("kim", "correct horse", 10, 10);
    Json good = file_json();
    struct Case {
        const char* member;
        Json value;
    };
    // In turn: digits that are not hexadecimal, an odd number of digits, text that is no hash, an
    // empty hash, and valid hexadecimal of 2 bytes where 32 are expected. Each must fail the check
    // without throwing.
    const Case cases[] = {{"salt", "xyz"}, {"salt", "abc"}, {"password_hash", "not hex at all"},
                          {"password_hash", ""}, {"password_hash", "00ff"}};
    for (const auto& c : cases) {
        // Each case starts from the good file, so the one replaced member is the sole reason for
        // the failure.
        Json j = good;
        j[c.member] = c.value;
        test::write_file(file, j.dump());
        EXPECT_FALSE(creds.verify_password("kim", "correct horse")) << c.member << "=" << c.value;
    }
    // Upper-case hexadecimal is still hexadecimal.
    Json j = good;
    j["password_hash"] = [&] {
        std::string s = good["password_hash"];
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }();
    test::write_file(file, j.dump());
    EXPECT_TRUE(creds.verify_password("kim", "correct horse"));
}

TEST_F(OwnerCredentialsTest, RotatePathTokenReplacesTokenOnly) {
    // A password and a passphrase are stored first, so that a rotation which rebuilt the file from
    // defaults would show.
    ASSERT_EQ(creds.set_password("owner", "12345678"), "");
    creds.set_mail_passphrase("lantern");
    Json before = file_json();
    std::string old = creds.get_path_token();
    std::string fresh = creds.rotate_path_token();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(creds.get_path_token(), fresh);
    Json after = file_json();
    // With the old token put back, the two files must be equal in every other member.
    after["path_token"] = before["path_token"];
    EXPECT_EQ(after, before);
}

TEST_F(OwnerCredentialsTest, MailPassphraseIsStoredAndReadBack) {
    EXPECT_EQ(creds.get_mail_passphrase(), "");
    creds.set_mail_passphrase("meadow");
    EXPECT_EQ(creds.get_mail_passphrase(), "meadow");
    // Storing the passphrase in a missing file fills in the token and the signing key too, as
    // `ensure_config` does.
    EXPECT_FALSE(creds.load_config().path_token.empty());
    EXPECT_FALSE(creds.load_config().signing_key.empty());
}

TEST_F(OwnerCredentialsTest, LockoutWindowSlidesWithTheClock) {
    const std::string ip = "203.0.113.7";
    const TimePoint first = clock_now;
    EXPECT_FALSE(creds.is_locked(ip));
    // Nine failures at 0, 10, ... 80 s stay under the limit of ten. The loop leaves the clock at
    // 90 s, where the tenth falls.
    for (int i = 0; i < 9; ++i) {
        creds.record_failure(ip);
        clock_now += 10s;
    }
    EXPECT_FALSE(creds.is_locked(ip));
    creds.record_failure(ip);  // the tenth, at first + 90 s
    EXPECT_TRUE(creds.is_locked(ip));
    EXPECT_FALSE(creds.is_locked("203.0.113.8"));

    clock_now = first + 900s - 1ms;
    EXPECT_TRUE(creds.is_locked(ip));
    clock_now = first + 900s;  // the first failure has left the window
    EXPECT_FALSE(creds.is_locked(ip));
    // The failures from 10 s to 90 s, nine of them, are still in the window, so a single new one
    // brings the count back to ten.
    creds.record_failure(ip);
    EXPECT_TRUE(creds.is_locked(ip));

    // Once every failure is older than the window the address is free; only ten are ever kept.
    for (int i = 0; i < 30; ++i) creds.record_failure(ip);
    // A failure exactly 900 s old is already outside the window, so this step clears them all and
    // the next failure counts as the first.
    clock_now += 900s;
    EXPECT_FALSE(creds.is_locked(ip));
    creds.record_failure(ip);
    EXPECT_FALSE(creds.is_locked(ip));
}

TEST_F(OwnerCredentialsTest, ResetFailuresUnlocksAtOnce) {
    for (int i = 0; i < 12; ++i) creds.record_failure("::1");
    ASSERT_TRUE(creds.is_locked("::1"));
    creds.reset_failures("::1");
    EXPECT_FALSE(creds.is_locked("::1"));
    // One failure after the reset must not lock again: the counted failures are gone, not just the
    // lock.
    creds.record_failure("::1");
    EXPECT_FALSE(creds.is_locked("::1"));
    // Resetting an address without any failures must simply do nothing.
    creds.reset_failures("never seen");
}

TEST_F(OwnerCredentialsTest, ManyOneOffAddressesDoNotFreeALockedOne) {
    for (int i = 0; i < 10; ++i) creds.record_failure("198.51.100.1");
    clock_now += 1s;
    for (int i = 0; i < 3000; ++i) {
        creds.record_failure("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        // The locked address failed 1 s before the others, so it is 901 s old after this jump. The
        // 1,501 addresses recorded so far reach exactly 900 s and expire with it; 1,499 more
        // follow at the new time.
        if (i == 1500) clock_now += 900s;  // the first half expires, the locked address too
    }
    EXPECT_FALSE(creds.is_locked("198.51.100.1"));
    for (int i = 0; i < 10; ++i) creds.record_failure("198.51.100.1");
    // No time passes here, so nothing can expire: 1,499 earlier addresses, the locked one and
    // these 3,000 make 4,500 in one window. That exceeds the bound of 4096 checked in the next
    // test, so some must go, and the locked one must stay.
    for (int i = 0; i < 3000; ++i) creds.record_failure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_TRUE(creds.is_locked("198.51.100.1"));
    EXPECT_FALSE(creds.is_locked("10.1.0.1"));
}

TEST_F(OwnerCredentialsTest, AFloodOfAddressesCostsABoundedTableThatEmptiesAfterTheWindow) {
    for (int i = 0; i < 10; ++i) creds.record_failure("198.51.100.1");
    // Sixty thousand addresses inside one window: the table stays bounded, and the
    // flood pushes out its own one-off addresses, not the locked one.
    for (int i = 0; i < 60000; ++i) {
        creds.record_failure("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                             std::to_string(i % 256));
        // The clock moves 60 times, one minute in all, so the ten failures recorded first are
        // still well inside the 900 s window at the end.
        if (i % 1000 == 0) clock_now += 1s;
    }
    EXPECT_LE(creds.failure_addresses(), 4096u);
    EXPECT_TRUE(creds.is_locked("198.51.100.1"));
    // An IPv6 client is one client for its whole /64.
    for (int i = 0; i < 10; ++i) creds.record_failure("2001:db8:1:2::" + std::to_string(i + 1));
    // Ten addresses with one failure each lock together because their first four groups match.
    // This one was never recorded but shares those groups; the next differs in the fourth.
    EXPECT_TRUE(creds.is_locked("2001:db8:1:2:ffff::9"));
    EXPECT_FALSE(creds.is_locked("2001:db8:1:3::1"));
    // Once the window has passed nothing is remembered.
    clock_now += 900s;
    // No failure is recorded and no address is checked between the jump and this call, so the
    // count itself must leave out expired entries.
    EXPECT_EQ(creds.failure_addresses(), 0u);
    EXPECT_FALSE(creds.is_locked("198.51.100.1"));
}

TEST_F(OwnerCredentialsTest, SessionTokenHasTheDocumentedShape) {
    std::string token = creds.issue_session();
    std::size_t dot = token.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    std::string body = token.substr(0, dot), sig = token.substr(dot + 1);
    // The body carries no "=" padding, unlike the stored signing key.
    EXPECT_EQ(body.find('='), std::string::npos);
    std::string payload = base64url_decode(body);
    // Expiry: whole seconds of now, rounded down, plus twelve hours.
    EXPECT_EQ(payload.substr(0, payload.find(':')), std::to_string(1'700'000'000 + 43200));
    std::string nonce = payload.substr(payload.find(':') + 1);
    // 18 random bytes are 144 bits, which is 24 characters of six bits with no padding.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(base64url_decode(nonce).size(), 18u);
    std::string key = creds.load_config().signing_key;
    // The signature covers the decoded payload, not the encoded body. No password has been set and
    // no sessions ended, so the generation is still 0 and nothing is appended to the payload;
    // later generations add a suffix.
    EXPECT_EQ(sig, hex_encode(hmac_sha256(key, payload)));  // keyed with the key's ASCII text
    EXPECT_TRUE(creds.session_verify(token));
    // Both tokens are issued at the same clock time, so the random nonce is what makes them
    // differ.
    EXPECT_NE(creds.issue_session(), token);
}

TEST_F(OwnerCredentialsTest, SessionExpiresAtItsExpirySecond) {
    std::string token = creds.issue_session();
    // The expiry is 1'700'043'200 exactly. A token is valid while the time is before that second
    // and refused from its first instant on.
    const TimePoint expiry = TimePoint(std::chrono::seconds(1'700'000'000 + SESSION_TTL_SECONDS));
    clock_now = expiry - 1ms;
    EXPECT_TRUE(creds.session_verify(token));
    clock_now = expiry;
    EXPECT_FALSE(creds.session_verify(token));
    clock_now = expiry + 1s;
    EXPECT_FALSE(creds.session_verify(token));
}

TEST_F(OwnerCredentialsTest, ChangingAnyCharacterOfATokenInvalidatesIt) {
    std::string token = creds.issue_session();
    ASSERT_TRUE(creds.session_verify(token));
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.=";
    // The payload is 10 + 1 + 24 = 35 bytes, so the body's last character has two spare bits.
    // Changing just those would decode to the same payload in a lenient decoder, yet must be
    // refused. The same goes for an upper-case digit in the signature.
    for (std::size_t i = 0; i < token.size(); ++i) {
        for (char c : alphabet) {
            if (c == token[i]) continue;
            std::string forged = token;
            forged[i] = c;
            ASSERT_FALSE(creds.session_verify(forged)) << "position " << i << " -> " << c;
        }
    }
    EXPECT_FALSE(creds.session_verify(token + "0"));
    EXPECT_FALSE(creds.session_verify(token.substr(0, token.size() - 1)));
    EXPECT_FALSE(creds.session_verify("x" + token));
}

TEST_F(OwnerCredentialsTest, MalformedTokensAreInvalidWithoutError) {
    std::string key = creds.ensure_config().signing_key;
    // Signs any payload correctly, so the malformed payloads below are refused for their form and
    // not for a wrong signature.
    auto signed_token = [&](const std::string& payload) {
        return base64url_encode(payload, false) + "." + hex_encode(hmac_sha256(key, payload));
    };
    // Shows that the helper produces acceptable tokens; without this, every refusal below could
    // come from a mistake in the helper.
    ASSERT_TRUE(creds.session_verify(signed_token("1700043200:nonce")));
    // Among them are an expiry with letters O for zeros and one too large for 64 bits. The cut to
    // 30 characters leaves the 22-character body, the dot and seven signature digits. The last
    // case has a signature of the right length ending in a character that is not hexadecimal.
    const std::optional<std::string> cases[] = {
        std::nullopt,
        std::string(""),
        std::string("no-dot-at-all"),
        std::string("."),
        std::string("!!!." + hex_encode(hmac_sha256(key, ""))),
        signed_token("no colon here"),
        signed_token("soon:nonce"),
        signed_token(":nonce"),
        signed_token("17000432OO:nonce"),
        signed_token("99999999999999999999999:nonce"),
        signed_token("1700043200:nonce").substr(0, 30),
        std::string(base64url_encode("1700043200:n", false) + "." +
                    hex_encode(hmac_sha256(key, "1700043200:n")).substr(0, 63) + "G"),
    };
    for (const auto& t : cases) EXPECT_FALSE(creds.session_verify(t)) << t.value_or("<null>");
}

TEST_F(OwnerCredentialsTest, ANewSigningKeyEndsEverySession) {
    std::string token = creds.issue_session();
    // A token from another key, even with a valid shape, is refused.
    OwnerCredentials elsewhere([this] { return clock_now; }, dir / "other" / "admin.json");
    // Both objects share the clock, so the expiry is good and the differing key decides.
    EXPECT_FALSE(creds.session_verify(elsewhere.issue_session()));

    ASSERT_TRUE(creds.session_verify(token));
    // The key is removed behind the object's back. It notices without being rebuilt, so each check
    // must go by what the file holds now.
    Json j = file_json();
    j.erase("signing_key");
    test::write_file(file, j.dump());
    EXPECT_FALSE(creds.session_verify(token));  // no key: nothing verifies, nothing written
    EXPECT_FALSE(file_json().contains("signing_key"));
    std::string fresh = creds.issue_session();  // draws a new key
    EXPECT_TRUE(creds.session_verify(fresh));
    EXPECT_FALSE(creds.session_verify(token));
}

TEST_F(OwnerCredentialsTest, APasswordChangeAndLogOutEverywhereEndEverySession) {
    ASSERT_EQ(creds.set_password("owner", "first password"), "");
    // The generation starts at 0 and each password change or `end_all_sessions` adds one: 1 here,
    // 2 after the second password, 3 after the log-out.
    EXPECT_EQ(file_json()["session_generation"], 1);
    const std::string a = creds.issue_session(), b = creds.issue_session();
    ASSERT_TRUE(creds.session_verify(a));
    ASSERT_TRUE(creds.session_verify(b));
    ASSERT_EQ(creds.set_password("owner", "second password"), "");
    EXPECT_FALSE(creds.session_verify(a));
    EXPECT_FALSE(creds.session_verify(b));
    const std::string c = creds.issue_session();
    EXPECT_TRUE(creds.session_verify(c));
    creds.end_all_sessions();
    EXPECT_FALSE(creds.session_verify(c));
    EXPECT_EQ(file_json()["session_generation"], 3);
    EXPECT_TRUE(creds.session_verify(creds.issue_session()));
    // A token signed for another generation is refused even when the nonce is fresh.
    const std::string key = creds.load_config().signing_key;
    // The generation is part of the signed text but not of the token itself. The two tokens below
    // have the same body and differ only in their signatures, of which the current generation's
    // passes.
    const std::string payload = std::to_string(1'700'000'000 + 60) + ":nonce";
    EXPECT_FALSE(creds.session_verify(base64url_encode(payload, false) + "." +
                                      hex_encode(hmac_sha256(key, payload + "|generation=2"))));
    EXPECT_TRUE(creds.session_verify(base64url_encode(payload, false) + "." +
                                     hex_encode(hmac_sha256(key, payload + "|generation=3"))));
}

TEST_F(OwnerCredentialsTest, ALogoutEndsItsOneTokenUntilTheTokenWouldHaveExpired) {
    const std::string ended = creds.issue_session();
    clock_now += 10s;
    const std::string other = creds.issue_session();
    // The result tells whether a valid session was ended, so ending the same token again gives
    // false.
    EXPECT_TRUE(creds.end_session(ended));
    EXPECT_FALSE(creds.session_verify(ended));
    EXPECT_TRUE(creds.session_verify(other));
    EXPECT_FALSE(creds.end_session(ended));       // already ended
    EXPECT_FALSE(creds.end_session("garbage"));  // not a session: nothing written
    // Kept in the file (a restart does not bring it back) until its expiry...
    OwnerCredentials restarted([this] { return clock_now; }, file);
    EXPECT_FALSE(restarted.session_verify(ended));
    EXPECT_EQ(file_json()["revoked_sessions"].size(), 1u);
    // ...and dropped by the next logout after that.
    clock_now = TimePoint(std::chrono::seconds(1'700'000'000 + SESSION_TTL_SECONDS)) + 1s;
    // The clock is now one second past the first token's expiry, so its entry in the list is no
    // longer needed: the expiry alone refuses it.
    const std::string late = creds.issue_session();
    EXPECT_TRUE(creds.end_session(late));
    const Json revoked = file_json()["revoked_sessions"];
    EXPECT_EQ(revoked.size(), 1u);
    // The stored value is the ended token's expiry. This one was issued at 1'700'043'201 and lasts
    // 43,200 s, so it is 1'700'086'401.
    EXPECT_EQ(revoked.begin().value(), 1'700'000'000 + 1 + 2 * SESSION_TTL_SECONDS);
}

TEST_F(OwnerCredentialsTest, TooManyEndedSessionsEndThemAll) {
    creds.ensure_config();
    Json j = file_json();
    // Fills the list to its limit with expiries far ahead of the clock, so that none can be
    // dropped as expired to make room.
    for (std::size_t i = 0; i < MAX_REVOKED_SESSIONS; ++i) j["revoked_sessions"]["n" + std::to_string(i)] = 1'800'000'000;
    test::write_file(file, j.dump());
    const std::string kept = creds.issue_session();
    const std::string ended = creds.issue_session();
    // One entry more than the limit does not fit. The list is emptied and the generation raised
    // instead, which keeps this token refused but ends `kept` as well.
    EXPECT_TRUE(creds.end_session(ended));
    EXPECT_FALSE(creds.session_verify(ended));
    EXPECT_FALSE(creds.session_verify(kept));
    EXPECT_EQ(file_json()["revoked_sessions"], Json::object());
    EXPECT_EQ(file_json()["session_generation"], 1);
}

TEST_F(OwnerCredentialsTest, ConcurrentChangesAreNeitherLostNorSeenHalfWritten) {
    // The file must exist before the reader starts, or its first reads would find none and count
    // as broken.
    creds.ensure_config();
    OwnerCredentials other([this] { return clock_now; }, file);  // shares the process-wide lock
    std::atomic<bool> done{false};
    std::atomic<int> broken_reads{0};
    std::thread reader([&] {
        while (!done) {
            // Reads over and over while both writers work. A file caught half written would not
            // parse and so would not have the state `ok`.
            if (read_owner_file(file).state != OwnerFileRead::State::ok) ++broken_reads;
        }
    });
    std::string last_token;
    std::thread rotator([&] {
        // Only this thread writes `last_token`, and the test reads it after the join, so it needs
        // no lock.
        for (int i = 0; i < 60; ++i) last_token = creds.rotate_path_token();
    });
    std::thread worder([&] {
        // Changes another member of the same file through a second object. If the two did not
        // exclude each other, one could write back an old copy and undo the other's change.
        for (int i = 0; i < 60; ++i) other.set_mail_passphrase("word" + std::to_string(i));
    });
    rotator.join();
    worder.join();
    // Set after both writers have finished, so the reader covers their whole run; joining the
    // reader first would wait forever.
    done = true;
    reader.join();
    EXPECT_EQ(broken_reads, 0);
    OwnerConfig c = creds.load_config();
    EXPECT_EQ(c.path_token, last_token);
    EXPECT_EQ(c.mail_passphrase, "word59");
}

TEST(OwnerCredentialsOfTheProgram, UseTheLayoutsOwnerFile) {
    test::TempDir dir;
    set_project_dir_override(dir.path());
    struct Restore {
        // Clears the override even when the test ends early. Declared after `dir`, it is destroyed
        // before it, so the override does not outlast the folder object.
        ~Restore() { set_project_dir_override(std::nullopt); }
    } restore;
    // As the program makes them: the system clock and no file of their own.
    OwnerCredentials program;
    // With no file yet, asking for the token creates one in the overridden project folder.
    std::string token = program.get_path_token();
    EXPECT_TRUE(fs::exists(dir / "admin.json"));
    EXPECT_EQ(program.file_path(), admin_config_path());
    EXPECT_EQ(program.load_config().path_token, token);
    std::string rotated = program.rotate_path_token();
    EXPECT_NE(rotated, token);
    EXPECT_EQ(program.get_path_token(), rotated);
    EXPECT_FALSE(program.is_configured());
    EXPECT_TRUE(program.session_verify(program.issue_session()));
}

TEST(OwnerToolCommand, QuotesWhatTheShellWouldSplit) {
    struct Case {
        std::string word, quoted;
    };
    // An empty word needs quotes to remain an argument. A single quote cannot stand inside single
    // quotes, so the quoting closes, adds an escaped quote and opens again.
    const Case cases[] = {{"plain", "plain"},
                          {"/usr/local/bin/orvik-owner", "/usr/local/bin/orvik-owner"},
                          {"", "''"},
                          {"with space", "'with space'"},
                          {"it's", "'it'\\''s'"},
                          {"$HOME", "'$HOME'"},
                          {"a;b", "'a;b'"}};
    for (const auto& c : cases) EXPECT_EQ(shell_quote(c.word), c.quoted);
    std::string line = owner_tool_command("set-password", "/tmp/my data");
    // Only the end of the line is compared, so any folder before the program's name is accepted.
    // The data folder comes before the command and is quoted by itself.
    EXPECT_TRUE(line.ends_with("orvik-owner --data-dir '/tmp/my data' set-password")) << line;
    EXPECT_TRUE(owner_tool_command("url").ends_with("orvik-owner url"));
}

}  // namespace
}  // namespace orvik::control
