#pragma once
// The native dashboard window (WebKitGTK): a web view on the local dashboard address.
// The window lives in a module of its own (WINDOW_MODULE_NAME), loaded on demand.
#include <filesystem>
#include <optional>
#include <string>

namespace orvik::app {

inline constexpr const char* WINDOW_TITLE = "Orvik Bot Trader";
inline constexpr int DEFAULT_WIDTH = 1360;
inline constexpr int DEFAULT_HEIGHT = 860;
inline constexpr int MIN_WIDTH = 1024;
inline constexpr int MIN_HEIGHT = 680;
inline constexpr const char* DARK_BG = "#0e0f13";
inline constexpr const char* WINDOW_MODULE_NAME = "orvik_desktop_window.so";

enum class WindowResult {
    closed,          // the user closed the window
    no_component,    // no display or no web-view component; `error` says why
    create_failed,   // the window could not be created
};

// Shows `url` until the user closes the window. Runs on the calling (main) thread.
// Loads the window module first; a missing module or display is `no_component`.
WindowResult run_native_window(const std::string& url, const std::optional<std::filesystem::path>& icon,
                               std::string& error);

// Closes the window run_native_window shows, or keeps it from opening when that has not
// got so far: run_native_window then returns `closed`. Callable from any thread (not
// from a signal handler); a later call changes nothing.
void close_native_window();

// First assets/icon.ico of: the packaged resource folder (packaged only), the
// install folder, the folder of the running program.
std::optional<std::filesystem::path> find_window_icon();

}  // namespace orvik::app
