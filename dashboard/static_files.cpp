/*
 * Serves what lives on disk: the site's pages from the web folder and the Windows installer with
 * its size and checksum. serve_site is the way in; it picks out the two download paths and leaves
 * the rest to serve_static, which resolves a path fully before judging it. Pages are read whole
 * into the reply, while the installer is streamed from an open descriptor. The checksum cache is
 * the state that requests share, and it holds the digest of one file at a time.
 */
#include "dashboard/static_files.h"

#include "utils/numfmt.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/whole_file.h"
#include "utils/crypto.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvik::dashboard {

using namespace orvik::http;

namespace fs = std::filesystem;

namespace {

// `extension` has its dot and is in lower case, because content_type_for compares it with a
// lower-cased extension.
struct ContentType {
    const char* extension;
    const char* type;
};
// The array's size must match its rows: a larger number would leave null pointers at the end,
// which the comparison in content_type_for would then read.
constexpr std::array<ContentType, 9> MIME{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".exe", "application/x-msdownload"},
}};

// The panel's own files are served only under the owner's hidden path.
bool is_panel_file(const fs::path& p) {
    // The name alone decides, in whatever folder the file lies. The caller passes the resolved
    // path, so a link is judged by the file it points to.
    auto name = p.filename().string();
    return name == "control.html" || name == "control.css" || name == "control.js";
}

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const fs::path& inner, const fs::path& outer) {
    // Whole path components are compared, not characters: /srv/web2 is not within /srv/web,
    // although its text starts the same way.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator of the folder
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::string read_whole(const fs::path& p) {
    // The message carries the file's name without its folder, so the server's layout stays out of
    // the error text.
    utils::FileReadError why;
    auto text = utils::read_whole_file(p, &why);
    if (!text) throw std::runtime_error((why.at_open ? "cannot open " : "cannot read ") + p.filename().string());
    return std::move(*text);
}

// Begins as a failure, so the error replies can send it nearly as it is. Success later sets `ok`
// in place, which keeps it the first member.
ordered_json info_base() {
    ordered_json info = ordered_json::object();
    info["ok"] = false;
    info["file"] = WINDOWS_FILE_NAME;
    info["version"] = WINDOWS_VERSION;
    return info;
}

// An empty string stands for any failure, and ChecksumCache::sha256 relies on that to decide what
// it stores.
std::string compute_sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    // The deleter frees the context on each of the early returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
    std::vector<char> chunk(SHA256_CHUNK);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and ends the loop, yet its bytes still have to be
        // hashed. With a chunk of 4, a file of 10 bytes is hashed as 4, 4 and 2.
        auto n = in.gcount();
        if (n > 0 && EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) return "";
    }
    // Reaching the end also puts the stream in a failed state, so bad() is what tells a real read
    // error from a normal finish.
    if (in.bad()) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return "";
    return utils::hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace

fs::path web_dir() { return utils::resource_dir() / "dashboard" / "web"; }
fs::path windows_setup_path() { return utils::resource_dir() / "assets" / WINDOWS_FILE_NAME; }

std::string content_type_for(const fs::path& file) {
    // Just the last extension counts: "app.min.JS" gives ".js". A name without one gives an empty
    // string, matches no row and gets the general binary type.
    const std::string ext = utils::ascii_lower(file.extension().string());
    for (const auto& m : MIME) {
        if (ext == m.extension) return m.type;
    }
    return "application/octet-stream";
}

Response serve_static(std::string_view path, std::string_view host_header, const HostSet& public_hosts,
                      const fs::path& web) {
    std::string mapped(path);
    if (mapped.empty() || mapped == "/") {
        // The root page depends on the Host header: a public host gets the download page, any
        // other the home page.
        mapped = is_public_host(host_header, public_hosts) ? "/download.html" : "/home.html";
    } else if (mapped == "/app") {
        mapped = "/index.html";
    } else if (mapped == "/download" || mapped == "/downloads") {
        mapped = "/download.html";
    }
    // Leading slashes must go, because joining a folder with an absolute path discards the folder:
    // root / "/x" would be "/x".
    std::string_view rel = mapped;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);

    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(web, ec), ec);
    if (ec) return error_reply(404, "Not found");
    // Resolves ".." and links even when the end of the path does not exist. With the root at
    // /srv/web, "/../x" becomes /srv/x, which the next check refuses; on the unresolved text that
    // check would prove nothing.
    fs::path file = fs::weakly_canonical(root / fs::path(rel), ec);
    if (ec) return error_reply(404, "Not found");
    if (!is_within(file, root)) return error_reply(403, "Forbidden");
    if (is_panel_file(file)) return error_reply(404, "Not found");
    // A path that names no regular file, a folder included, gets the app's page instead of a 404.
    // The content type below then follows index.html, not the path that was asked for.
    if (!fs::is_regular_file(file, ec)) {
        file = root / "index.html";
        if (!fs::is_regular_file(file, ec)) return error_reply(404, "Not found");
    }

    Response res;
    // Throws if the file has gone or cannot be read since the check above; the exception is left
    // to the caller.
    res.body = read_whole(file);
    res.header("Content-Type", content_type_for(file));
    res.header("Content-Length", std::to_string(res.body.size()));
    return res;
}

Response serve_static(const Request& request, const HostSet& public_hosts) {
    return serve_static(request.path, request.header("Host"), public_hosts, web_dir());
}

std::string human_bytes(std::uintmax_t bytes) {
    static constexpr std::array<const char*, 4> units{"B", "KB", "MB", "GB"};
    double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The last unit has no upper limit, so the loop returns there at the latest. For 1536
        // bytes the value is 1.5 on the second pass, giving "1.5 KB"; 500 stays "500 B", printed
        // from the integer without a decimal.
        if (value < 1024.0 || i + 1 == units.size()) {
            if (i == 0) return std::to_string(bytes) + " B";
            return utils::fixed(value, 1) + " " + units[i];
        }
        value /= 1024.0;
    }
    return "";  // not reached
}

std::string ChecksumCache::sha256(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return "";
    long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    // Time and size are read before hashing. If the file changes while it is hashed, the digest is
    // stored under the old key, and the next call sees a different key and hashes again. A time of
    // 5 s and 7 ns with 10 bytes gives "5000000007:10".
    std::string key = std::to_string(mtime_ns) + ":" + std::to_string(static_cast<long long>(st.st_size));

    {
        std::lock_guard lock(mutex_);
        if (file_ == file && key_ == key) return digest_;
    }
    // Hashing a large archive takes a while: other requests keep being served
    // meanwhile, and the pair is replaced whole under the lock afterwards.
    std::string digest = compute_sha256(file);
    // A failed hash is not stored, so the next request tries again and an earlier entry stays in
    // place.
    if (!digest.empty()) {
        std::lock_guard lock(mutex_);
        file_ = file;
        key_ = key;
        digest_ = digest;
    }
    return digest;
}

Response download_info(const fs::path& installer, ChecksumCache& checksums) {
    ordered_json info = info_base();
    std::error_code ec;
    if (!fs::is_regular_file(installer, ec)) return send_json(info, 404);
    std::uintmax_t size = fs::file_size(installer, ec);
    if (ec) {
        info["error"] = ec.message();
        return send_json(info, 500);
    }
    info["ok"] = true;
    info["size_bytes"] = size;
    info["size_human"] = human_bytes(size);
    // This is empty when the hash could not be computed, while `ok` stays true. The first request
    // after the file changes waits here for the whole hash.
    info["sha256"] = checksums.sha256(installer);
    return send_json(info);
}

Response download_windows(const fs::path& installer) {
    std::error_code ec;
    if (!fs::is_regular_file(installer, ec)) return json_error(404, "Windows installer not found.");
    // Opened before any header is set, so a failure can still be answered with a 500.
    int fd = ::open(installer.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // errno is turned into text before close, which may overwrite it.
        std::string why = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return json_error(500, why);
    }
    // Copies of the stream callback share this descriptor, and it is closed when the last of them
    // goes, also when a download is broken off.
    auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    // The length sent is the one declared, even if the file grows meanwhile.
    auto left = std::make_shared<std::uintmax_t>(static_cast<std::uintmax_t>(st.st_size));

    Response res;
    res.header("Content-Type", "application/zip");
    res.header("Content-Disposition", std::string("attachment; filename=\"") + WINDOWS_FILE_NAME + "\"");
    res.header("Content-Length", std::to_string(*left));
    res.header("Cache-Control", "no-store");
    res.stream_chunk = DOWNLOAD_CHUNK;
    res.stream = [file, left](char* buffer, std::size_t capacity) -> std::size_t {
        // The smaller value is taken in the wide type before narrowing, so a large remainder is
        // not cut off. With 10 bytes left and room for 4, the calls return 4, 4, 2 and then 0.
        std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(capacity, *left));
        std::size_t got = 0;
        // read may return fewer bytes than asked for, so the loop goes on until the buffer is full
        // or the file ends.
        while (got < want) {
            ssize_t n = ::read(*file, buffer + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::system_category(), "installer read failed");
            if (n == 0) break;  // the file shrank: the client sees a short download
            got += static_cast<std::size_t>(n);
        }
        *left -= got;
        return got;
    };
    return res;
}

Response serve_site(const Request& request, const HostSet& public_hosts, ChecksumCache& checksums) {
    if (request.method == "POST") {
        read_body(request);  // every POST reads its body before its path is looked at
        return json_error(404, "Not found");
    }
    // Both paths must be matched before serve_static, which would find no such file and answer
    // with the app's page.
    if (request.path == "/api/download/info") return download_info(windows_setup_path(), checksums);
    if (request.path == "/api/download/windows") return download_windows(windows_setup_path());
    return serve_static(request, public_hosts);
}

}  // namespace orvik::dashboard
