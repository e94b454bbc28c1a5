/*
 * Keeps one secret key in a sealed file and a copy in memory, and compares candidates with it.
 * current() stats the file on every call and unseals it again only when its path or stamp differs
 * from the cached one, so a key replaced by another process is picked up. The mutex guards the
 * cache and the creation of a key within one object.
 */
#include "control/dashboard_key.h"

#include "control/owner_credentials.h"
#include "platform/secret_box.h"
#include "utils/base64.h"
#include "utils/crypto.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/whole_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace orvik::control {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_BYTES = 32;

// What tells one version of the file from another: a rename gives a new inode.
std::string file_stamp(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return "";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

bool well_formed(const std::string& key) {
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    if (key.size() != 43) return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The stored key, or "" when there is none or it cannot be opened.
std::string read_key(const fs::path& file) {
    std::string text = utils::read_whole_file(file).value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    try {
        std::string key = platform::unprotect_secret(text);
        return well_formed(key) ? key : "";
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

DashboardKey::DashboardKey(fs::path file) : file_(std::move(file)) {}

fs::path DashboardKey::file_path() const { return file_.empty() ? utils::app_dir() / DASHBOARD_KEY_FILENAME : file_; }

// The caller holds mutex_. The file is written before the cache changes, so a failed write throws
// and leaves the cached key as it was.
std::string DashboardKey::create_locked(const fs::path& file) {
    const std::string key = utils::base64url_encode(utils::random_bytes(KEY_BYTES), false);
    write_private_file(file, platform::protect_secret(key) + "\n");
    cached_file_ = file;
    cached_stamp_ = file_stamp(file);
    cached_key_ = key;
    return key;
}

std::string DashboardKey::current() {
    const fs::path file = file_path();
    std::lock_guard lock(mutex_);
    // The stamp is taken before the file is read. If the file is replaced in between, the old
    // stamp is cached and the next call reads again; the other way round, an old key could stay
    // cached under the new stamp.
    const std::string stamp = file_stamp(file);
    if (!stamp.empty() && file == cached_file_ && stamp == cached_stamp_) return cached_key_;
    if (!stamp.empty()) {
        if (std::string key = read_key(file); !key.empty()) {
            cached_file_ = file;
            cached_stamp_ = stamp;
            cached_key_ = key;
            return key;
        }
        // Sealed for another user or damaged: a new key is the safe answer; browsers
        // that held the old one need the new address.
        utils::get_logger("web")->warn("dashboard key file {} cannot be read; a new key was made", file.string());
    }
    return create_locked(file);
}

std::string DashboardKey::rotate() {
    const fs::path file = file_path();
    std::lock_guard lock(mutex_);
    return create_locked(file);
}

bool DashboardKey::matches(std::string_view candidate) {
    // An empty candidate returns before current(), which might otherwise create a key file.
    if (candidate.empty()) return false;
    return utils::constant_time_equals(candidate, current());
}

}  // namespace orvik::control
