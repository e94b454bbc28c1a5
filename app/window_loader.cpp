// Opens the native window through its module (app/desktop_window.cpp), loaded only
// now: a bot that never opens a window never maps GTK or WebKitGTK.
#include "app/desktop_window.h"

#include "utils/paths.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <vector>

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

using RunWindowFn = int (*)(const char* url, const char* icon, char* error, std::size_t error_size);
using CloseWindowFn = void (*)();

// close_native_window and run_native_window on different threads: either the close sees
// the module's entry and asks the window to close, or the run sees the request first and
// shows no window.
std::atomic<bool> g_close_requested{false};
std::atomic<CloseWindowFn> g_close_window{nullptr};

fs::path program_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// Beside the program in a build tree; lib/OrvikBotTrader/ of the install prefix once installed.
std::vector<fs::path> module_candidates() {
    const fs::path dir = program_dir();
    return {dir / WINDOW_MODULE_NAME, dir.parent_path() / "lib" / "OrvikBotTrader" / WINDOW_MODULE_NAME};
}

}  // namespace

std::optional<fs::path> find_window_icon() {
    std::vector<fs::path> candidates;
    if (utils::is_frozen()) candidates.push_back(utils::resource_dir() / "assets" / "icon.ico");
    candidates.push_back(utils::install_dir() / "assets" / "icon.ico");
    candidates.push_back(program_dir() / "assets" / "icon.ico");
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

void close_native_window() {
    g_close_requested.store(true);
    if (CloseWindowFn close = g_close_window.load()) close();
}

WindowResult run_native_window(const std::string& url, const std::optional<fs::path>& icon, std::string& error) {
    // Without a display there is nothing to show; do not load the toolkit just to learn that.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland)) {
        error = "no display available for the native window";
        return WindowResult::no_component;
    }
    void* module = nullptr;
    std::string why = "module " + std::string(WINDOW_MODULE_NAME) + " not found";
    for (const auto& candidate : module_candidates()) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module) break;
        const char* e = dlerror();
        why = "cannot load " + candidate.string() + ": " + (e ? e : "unknown error");
    }
    if (!module) {
        error = "native window module unavailable: " + why;
        return WindowResult::no_component;
    }
    auto run = reinterpret_cast<RunWindowFn>(dlsym(module, "orvik_run_native_window"));
    if (!run) {
        error = "native window module unavailable: " + std::string(WINDOW_MODULE_NAME) + " has no window entry";
        return WindowResult::no_component;
    }
    g_close_window.store(reinterpret_cast<CloseWindowFn>(dlsym(module, "orvik_close_native_window")));
    if (g_close_requested.load()) return WindowResult::closed;
    std::array<char, 512> text{};
    const std::string icon_text = icon ? icon->string() : std::string();
    const int result = run(url.c_str(), icon_text.c_str(), text.data(), text.size());
    error = text.data();
    // The module stays loaded: GTK cannot be unloaded once initialised.
    switch (result) {
        case static_cast<int>(WindowResult::closed): return WindowResult::closed;
        case static_cast<int>(WindowResult::no_component): return WindowResult::no_component;
        default: return WindowResult::create_failed;
    }
}

}  // namespace orvik::app
