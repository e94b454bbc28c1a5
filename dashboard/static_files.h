#pragma once
// The dashboard's pages and the installer download: files from the web folder
// (dashboard/web under the resource folder), the download information and the
// streamed installer archive (assets/OrvikBotTrader.zip).
#include "http/http_types.h"
#include "http/public_hosts.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik::dashboard {

// The dashboard's routes are written in the HTTP layer's types.
using http::HostSet;
using http::Request;
using http::Response;
using http::ordered_json;

inline constexpr const char* WINDOWS_VERSION = "1.1.0";
inline constexpr const char* WINDOWS_FILE_NAME = "OrvikBotTrader.zip";
// The archive is streamed in pieces of this size, never held whole in memory.
inline constexpr std::size_t DOWNLOAD_CHUNK = 262144;
// Its checksum is computed reading pieces of this size.
inline constexpr std::size_t SHA256_CHUNK = 1048576;

// The web folder and the installer archive, under the current resource folder.
std::filesystem::path web_dir();
std::filesystem::path windows_setup_path();

// Content type by the file name's extension, compared in lower case;
// "application/octet-stream" for any other.
std::string content_type_for(const std::filesystem::path& file);

// Answers a GET that no other route took. `host_header` decides what "/" shows:
// the download page on a public host name, the home page elsewhere.
Response serve_static(std::string_view path, std::string_view host_header, const HostSet& public_hosts,
                      const std::filesystem::path& web);
Response serve_static(const Request& request, const HostSet& public_hosts);

// Checksums of the files a site offers for download (the installer is the only one),
// each kept while the file's modification time and size stay the same. One per site.
class ChecksumCache {
public:
    // Lower-case hexadecimal SHA-256 of the file; "" when the file cannot be examined
    // or read. Hashing a large file takes a while: other callers are not held up by it.
    std::string sha256(const std::filesystem::path& file);

private:
    std::mutex mutex_;  // guards the three below, replaced together
    std::filesystem::path file_;
    std::string key_;
    std::string digest_;
};

// GET /api/download/info and GET /api/download/windows.
Response download_info(const std::filesystem::path& installer, ChecksumCache& checksums);
Response download_windows(const std::filesystem::path& installer);

// "1023 B", "1.5 KB", "1.0 MB"; terabytes stay in "GB".
std::string human_bytes(std::uintmax_t bytes);

// The routes that need no engine: the two download routes and the pages for
// GET; every POST reads its body and answers 404 `ok` false, `error` "Not found".
// The dashboard's request handler puts its own routes in front of these.
Response serve_site(const Request& request, const HostSet& public_hosts, ChecksumCache& checksums);

}  // namespace orvik::dashboard
