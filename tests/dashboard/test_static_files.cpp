// Pages and the installer download over real HTTP, from a web folder and an
// assets folder the tests lay out themselves.
#include "http/http_server.h"
#include "dashboard/static_files.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "utils/logging.h"
#include "utils/paths.h"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace orvik;
using namespace orvik::dashboard;
using namespace orvik::http;
using orvik::test::RawResponse;
using orvik::test::ServingServer;
using orvik::test::write_file;
namespace fs = std::filesystem;

namespace {

// Host names for which "/" answers with the download page instead of the home page. The cases
// below show that port, letter case and surrounding spaces in the Host header do not matter.
const HostSet PUBLIC = {"orvik.example.com", "www.orvik.example.com"};

// A project folder with a web folder holding every kind of file the rules
// distinguish, a secret beside it, and an assets folder for the installer.
class Site : public ::testing::Test {
protected:
    void SetUp() override {
        // The override is not tied to the fixture's lifetime, so TearDown has to clear it or the
        // next test would look into a deleted folder.
        utils::set_project_dir_override(dir.path());
        web = dir.path() / "dashboard" / "web";
        write_file(web / "home.html", "HOME");
        write_file(web / "download.html", "DOWNLOAD");
        write_file(web / "index.html", "INDEX");
        write_file(web / "control.html", "PANEL");
        write_file(web / "control.css", "PANEL CSS");
        write_file(web / "control.js", "PANEL JS");
        // A second copy in a subfolder shows that the panel files are refused by name wherever
        // they lie, not just at the top of the web folder.
        write_file(web / "sub" / "control.js", "PANEL JS AGAIN");
        write_file(web / "sub" / "page.html", "SUB PAGE");
        write_file(web / "sub" / "part.js", "SUB JS");
        write_file(web / "style.css", "CSS");
        write_file(web / "app.js", "JS");
        write_file(web / "logo.svg", "<svg/>");
        write_file(web / "logo.PNG", "PNG");
        write_file(web / "favicon.ico", "ICO");
        write_file(web / "data.json", "{}");
        write_file(web / "font.woff2", "WOFF2");
        write_file(web / "setup.exe", "EXE");
        write_file(web / "notes.xyz", "XYZ");
        write_file(dir.path() / "secret.txt", "SECRET");
        fs::create_directories(dir.path() / "outside");
        write_file(dir.path() / "outside" / "other.html", "OUTSIDE");
        // The link's own path lies inside the web folder but its target does not, so a check on
        // the path text alone would let it through.
        fs::create_directory_symlink(dir.path() / "outside", web / "link");
        // Only the path is set here. Tests that need the archive write it themselves, and the two
        // "missing archive" tests depend on it being absent.
        installer = dir.path() / "assets" / "OrvikBotTrader.zip";
        // The handler captures this and uses checksums on every request, so the fixture's members
        // must outlive the server.
        server = std::make_unique<ServingServer>([this](const Request& r) { return serve_site(r, PUBLIC, checksums); });
    }
    void TearDown() override {
        // The server goes first, so that no request is handled after the project folder override
        // is cleared.
        server.reset();
        utils::set_project_dir_override(std::nullopt);
    }

    RawResponse get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return orvik::test::http_get(server->port(), target, headers);
    }

    // Declared first and therefore destroyed last: the folder outlives everything that refers to
    // paths in it.
    orvik::test::TempDir dir;
    fs::path web;
    ChecksumCache checksums;
    fs::path installer;
    std::unique_ptr<ServingServer> server;
};

TEST_F(Site, PathsMapToTheirPages) {
    struct Case {
        std::string target;
        std::string host;
        std::string body;
    };
    // A path that names no file is answered with index.html and status 200, not with an error:
    // "/missing.html" gives INDEX. The host decides only between HOME and DOWNLOAD for "/".
    const std::vector<Case> cases = {
        {"/", "127.0.0.1", "HOME"},
        {"/", "orvik.example.com:8080", "DOWNLOAD"},
        {"/", "  WWW.Orvik.Example.COM ", "DOWNLOAD"},
        {"/?ref=mail", "orvik.example.com", "DOWNLOAD"},
        {"/", "other.example.com", "HOME"},
        {"/app", "127.0.0.1", "INDEX"},
        {"/download", "127.0.0.1", "DOWNLOAD"},
        {"/downloads", "127.0.0.1", "DOWNLOAD"},
        {"/sub/page.html", "127.0.0.1", "SUB PAGE"},
        {"//sub//page.html", "127.0.0.1", "SUB PAGE"},
        {"/missing.html", "127.0.0.1", "INDEX"},
        {"/app/", "127.0.0.1", "INDEX"},
        {"/sub", "127.0.0.1", "INDEX"},            // a folder is not a file
        {"/home%2ehtml", "127.0.0.1", "INDEX"},    // not percent-decoded
        {"/api/state/", "127.0.0.1", "INDEX"},     // an unmatched API path falls through to the pages
        {"/bridge/ws", "127.0.0.1", "INDEX"},      // without an upgrade it is just a path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " @ " + c.host);
        RawResponse r = get(c.target, {"Host: " + c.host});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        // Comparing the whole list pins the order too, and fails on an extra header as well as on
        // a missing one.
        EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
    }
}

TEST_F(Site, ContentTypeFollowsTheExtensionInAnyCase) {
    // An unknown extension falls back to application/octet-stream. For "/" the target has no
    // extension at all, so the type must come from the file that was chosen.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home.html", "text/html; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/sub/part.js", "text/javascript; charset=utf-8"},  // a module runs only when served as JavaScript
        {"/logo.svg", "image/svg+xml"},
        {"/logo.PNG", "image/png"},
        {"/favicon.ico", "image/x-icon"},
        {"/data.json", "application/json; charset=utf-8"},
        {"/font.woff2", "font/woff2"},
        {"/setup.exe", "application/x-msdownload"},
        {"/notes.xyz", "application/octet-stream"},
        {"/", "text/html; charset=utf-8"},
    };
    for (const auto& [target, type] : cases) {
        SCOPED_TRACE(target);
        RawResponse r = get(target);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), type);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        // Pages carry no caching header, unlike the download answers, which are sent with
        // no-store.
        EXPECT_FALSE(r.header("Cache-Control").has_value());
    }
}

TEST_F(Site, PathsLeavingTheWebFolderAre403) {
    // "/link" is a folder just like "/sub", yet it gets 403 instead of INDEX because it resolves
    // to a place outside. The refusal therefore has to come before the fallback to index.html.
    for (std::string target : {"/../secret.txt", "/sub/../../secret.txt", "/../../../../etc/passwd", "/link/other.html",
                               "/..", "/link"}) {
        SCOPED_TRACE(target);
        RawResponse r = get(target);
        EXPECT_EQ(r.status_line, "HTTP/1.0 403 Forbidden");
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
        EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos);
    }
    // Climbing out and back in is still inside.
    EXPECT_EQ(get("/sub/../home.html").body, "HOME");
}

TEST_F(Site, OwnerPanelFilesAreNeverServedHere) {
    // "/sub/control.html" does not exist, and with index.html present a merely missing file would
    // give INDEX with 200. Its 404 shows that the name is refused before the fallback is
    // considered.
    for (std::string target : {"/control.html", "/control.css", "/control.js", "/sub/control.js",
                               "/sub/../control.html", "/sub/control.html"}) {
        SCOPED_TRACE(target);
        RawResponse r = get(target);
        EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not found");
        EXPECT_EQ(r.body.find("PANEL"), std::string::npos);
    }
}

TEST_F(Site, WithoutIndexAMissingFileIs404) {
    // Removed while the server is already running, so this also shows that the fallback page is
    // looked up per request and not remembered from the start.
    fs::remove(web / "index.html");
    EXPECT_EQ(get("/missing.html").status_line, "HTTP/1.0 404 Not found");
    EXPECT_EQ(get("/app").status_line, "HTTP/1.0 404 Not found");
    EXPECT_EQ(get("/home.html").body, "HOME");
}

TEST_F(Site, PostsReadTheirBodyAndAre404) {
    // The same path answers a GET with a page, so the 404 here comes from the method, and its body
    // is JSON.
    RawResponse r = orvik::test::http_post(server->port(), "/home.html", R"({"a":1})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Not found"})");
}

TEST_F(Site, DownloadInfoWithoutTheArchiveStillNamesFileAndVersion) {
    RawResponse r = get("/api/download/info");
    EXPECT_EQ(r.status, 404);
    // The text is compared as a whole, key order included. The version is written out, so a new
    // version number means changing this line too.
    EXPECT_EQ(r.body, R"({"ok":false,"file":"OrvikBotTrader.zip","version":"1.1.0"})");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

TEST_F(Site, DownloadInfoDescribesTheArchive) {
    // 1536 bytes are 1.5 times 1024, which gives a size text with a decimal that is not zero.
    write_file(installer, std::string(1536, 'z'));
    RawResponse r = get("/api/download/info");
    ASSERT_EQ(r.status, 200);
    auto info = ordered_json::parse(r.body);
    std::vector<std::string> keys;
    // ordered_json keeps the keys in the order they were sent, whereas plain json would sort them
    // and hide a change of order.
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "file", "version", "size_bytes", "size_human", "sha256"}));
    EXPECT_EQ(info["ok"], true);
    EXPECT_EQ(info["size_bytes"], 1536);
    EXPECT_EQ(info["size_human"], "1.5 KB");
    // A fresh cache computes the digest from the file itself, so the expected value does not come
    // from the cache the server used.
    EXPECT_EQ(info["sha256"], ChecksumCache().sha256(installer));
    // A missing file gives an empty digest, and two empty strings would pass the comparison above.
    // The length of 64 hex digits rules that out.
    EXPECT_EQ(info["sha256"].get<std::string>().size(), 64u);
}

TEST_F(Site, DownloadStreamsTheArchiveWithItsHeaders) {
    std::string content;
    // The size, 786439 bytes, is three blocks of 262144 plus 7, so the last block is a short one.
    // The pattern repeats every 23 bytes, which does not divide 262144, so a block that is
    // repeated or swapped changes the content.
    for (int i = 0; i < 3 * 262144 + 7; ++i) content += static_cast<char>('a' + i % 23);
    write_file(installer, content);
    RawResponse r = get("/api/download/windows");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Disposition",
                                                          "Content-Length", "Cache-Control"}));
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"OrvikBotTrader.zip\"");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over 700 KB each, on
    // a failure.
    EXPECT_TRUE(r.body == content);
}

TEST_F(Site, DownloadOfAMissingArchiveIs404) {
    RawResponse r = get("/api/download/windows");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"ok":false,"error":"Windows installer not found."})");
}

// Counts warnings and errors of the shared log while it lives.
class LevelCounter final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // A plain int is enough: base_sink holds its mutex around sink_it_, and the test reads the
    // count only after the server has stopped.
    int serious = 0;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::warn) ++serious;
    }
    // Pure virtual in base_sink, so it must be defined; nothing is buffered here.
    void flush_() override {}
};

TEST_F(Site, AClientLeavingMidDownloadEndsItQuietly) {
    write_file(installer, "");
    fs::resize_file(installer, 64u * 1048576u);  // sparse: large without filling the disk
    auto counter = std::make_shared<LevelCounter>();
    auto log = utils::get_logger("web");
    // The logger does not lock its list of sinks, so the counter is added before the request is
    // sent and removed only after the server has stopped.
    log->sinks().push_back(counter);

    {
        orvik::test::Client c(server->port());
        c.send(orvik::test::make_request("GET", "/api/download/windows", server->port()));
        std::string head = c.read_until("\r\n\r\n");
        // EXPECT and not ASSERT: an early return would leave the counter attached to the shared
        // logger.
        EXPECT_NE(head.find("200 OK"), std::string::npos);
        // Reading part of the body first makes sure the server is already streaming when the
        // client leaves, with most of the 64 MiB still to send.
        c.read_n(262144);
        c.reset();
    }
    server->stop();  // waits for the connection's thread to finish its sending
    log->sinks().pop_back();
    EXPECT_EQ(counter->serious, 0);
}

TEST(HumanBytes, UnitsStepBy1024AndStopAtGigabytes) {
    // The unit is chosen before rounding: 1048575 is below 1048576, so it stays in KB and 1023.999
    // rounds up to "1024.0 KB". Above a gigabyte the number just grows, so 5 TiB reads "5120.0
    // GB".
    const std::vector<std::pair<std::uintmax_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {5 * 1048576 + 52428, "5.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776ull, "1024.0 GB"},
        {5ull * 1099511627776ull, "5120.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text) << bytes;
}

TEST(FileSha256, IsCachedUntilTheFileChanges) {
    orvik::test::TempDir dir;
    ChecksumCache checksums;
    auto file_sha256 = [&](const fs::path& file) { return checksums.sha256(file); };
    fs::path f = dir / "a.zip";
    write_file(f, "abc");
    struct stat st{};
    // The times are taken before the file is rewritten, so that they can be put back afterwards.
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(file_sha256(f), abc);

    // Same size, same modification time: the cached digest is served.
    write_file(f, "xyz");
    // utimensat expects the access time first and the modification time second.
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    EXPECT_EQ(file_sha256(f), abc);

    // A new modification time makes it compute again.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    // One nanosecond is enough to count as a change. The remainder keeps the field within 0 to
    // 999999999, so 999999999 wraps to 0, which is still a different time.
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    EXPECT_EQ(file_sha256(f), "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282");

    // A missing file gives an empty string, not an exception.
    EXPECT_EQ(file_sha256(dir / "missing.zip"), "");
}

}  // namespace
