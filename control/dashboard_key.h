#pragma once
// The dashboard key: what a browser on another machine shows to use the dashboard.
// 32 random bytes (URL-safe Base64, 43 characters), created on first need and kept in
// the data folder in a file only the owner can read, itself sealed with the per-user
// secret box. Rotating it ends every browser's access that used the old one, also in a
// running bot, which notices the file change on its next check.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik::control {

inline constexpr const char* DASHBOARD_KEY_FILENAME = "dashboard.key";
inline constexpr const char* DASHBOARD_KEY_COOKIE = "orvik_key";
inline constexpr const char* DASHBOARD_KEY_PARAM = "key";

class DashboardKey {
public:
    // `file` empty: dashboard.key in the data folder of the current layout.
    explicit DashboardKey(std::filesystem::path file = {});

    std::filesystem::path file_path() const;
    // The current key, created (and stored) when there is none or the stored one cannot
    // be opened. Throws when it cannot be stored.
    std::string current();
    // A new key, stored before it is returned.
    std::string rotate();
    // Constant-time comparison with the current key; false for an empty candidate.
    bool matches(std::string_view candidate);

private:
    std::string create_locked(const std::filesystem::path& file);

    std::filesystem::path file_;
    std::mutex mutex_;
    // The key as last read, with what identified the file then.
    std::filesystem::path cached_file_;
    std::string cached_stamp_;
    std::string cached_key_;
};

}  // namespace orvik::control
