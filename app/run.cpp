#include "app/run.h"

#include "app/bot_site.h"
#include "app/desktop_window.h"
#include "app/exit_deadline.h"
#include "control/dashboard_access.h"
#include "utils/logging.h"
#include "control/control_api.h"
#include "terminal/backend_choice.h"
#include "terminal/sim_terminal.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <chrono>
#include <climits>
#include <iostream>
#include <thread>

extern char** environ;

namespace orvik::app {

namespace {

// Opens `url` in the user's browser without a shell in between.
void open_browser(const std::string& url) {
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        // Reaped on a helper thread so no zombie is left behind.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    } else {
        utils::get_logger("web")->warn("could not open a browser; open {} yourself", url);
    }
}

// SIGINT and SIGTERM end serving quietly. The handler only writes the signal's number to
// a pipe (whichever thread the signal lands on, including threads of the window toolkit);
// a watcher thread reads it and runs the action outside signal context.
int g_interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int sig) {
    const char byte = static_cast<char>(sig);
    ssize_t ignored = write(g_interrupt_pipe[1], &byte, 1);
    (void)ignored;
}

// Declared after the dashboard server it stops: its destructor waits for an action under
// way (the server's shutdown) before the server goes.
class InterruptWatcher {
public:
    InterruptWatcher() {
        if (g_interrupt_pipe[0] < 0 && pipe(g_interrupt_pipe) != 0) throw std::runtime_error("pipe failed");
        struct sigaction sa {};
        sa.sa_handler = on_interrupt_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // Installed even when the shell started us with SIGINT ignored (a background job).
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    ~InterruptWatcher() {
        if (thread_.joinable()) {
            stopping_ = true;
            on_interrupt_signal(0);  // wakes the watcher, which then ends without acting
            thread_.join();
        }
    }
    // `action` gets the reason: the signal's name.
    void on_interrupt(std::function<void(const std::string&)> action) {
        thread_ = std::thread([this, action = std::move(action)] {
            char byte = 0;
            while (read(g_interrupt_pipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            if (!stopping_) action(byte == SIGINT ? "SIGINT" : byte == SIGTERM ? "SIGTERM" : "signal");
        });
    }

private:
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The end of serving, in the order that lets nothing wait long: the engine first (its
// queued commands are answered "no answer" at once, so the handler threads waiting for
// them are free), then the server (no new connections, open ones cut, their threads
// joined). Both may already be under way on another thread; each is safe to repeat.
// Leaving the caller's scope then joins the engine thread; begin_exit bounds it all.
void stop_serving(DashboardServer& site) {
    site.engine->stop();
    site.server->shutdown();
}

// The dashboard's address for a browser or window on this machine. Bound to one address
// that is not loopback, that browser connects from the address like any other machine
// does, so the address carries the dashboard key (never logged).
std::string opening_address(const std::string& host, std::uint16_t port, control::DashboardKey& key) {
    const std::string local = local_address(host, port);
    std::string bound = local.substr(std::string("http://").size());
    bound = bound.substr(0, bound.rfind(':'));
    if (bound.size() > 2 && bound.front() == '[') bound = bound.substr(1, bound.size() - 2);
    if (http::is_loopback_address(bound)) return local;
    try {
        return control::key_url(local, key.current());
    } catch (const std::exception& e) {
        utils::get_logger("web")->warn("dashboard key unavailable: {}", e.what());
        return local;
    }
}

void print_addresses(const std::string& host, std::uint16_t port, BotParts& parts) {
    const std::string local = local_address(host, port);
    std::cout << "\n  Orvik Bot Trader dashboard ->  " << opening_address(host, port, parts.dashboard_key) << "\n";
    try {
        const std::string control = local + parts.credentials.get_path_token();
        if (!parts.credentials.is_configured()) {
            std::cout << "  Owner control panel   ->  set a password first:  "
                      << control::owner_tool_command("set-password") << "\n";
        }
        std::cout << "  Owner control panel   ->  " << control << "\n";
    } catch (const std::exception& e) {
        // A damaged owner file is left alone; the panel stays unavailable until it is mended.
        std::cout << "  Owner control panel   ->  unavailable: " << e.what() << "\n";
    }
    if (host != "127.0.0.1" && host != "localhost") {
        // Another machine needs the dashboard key; the printed address carries it.
        std::string key;
        try {
            key = parts.dashboard_key.current();
        } catch (const std::exception& e) {
            std::cout << "  Dashboard key unavailable: " << e.what() << "\n";
        }
        for (const auto& ip : lan_ips()) {
            const std::string base = "http://" + ip + ":" + std::to_string(port);
            std::cout << "  Mobile / network access  ->  " << (key.empty() ? base : control::key_url(base, key)) << "\n";
        }
    }
    std::cout.flush();
}

}  // namespace

std::vector<std::string> lan_ips() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return {};
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        char buf[INET_ADDRSTRLEN] = {};
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (!inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) continue;
        std::string ip = buf;
        if (ip.rfind("127.", 0) == 0) continue;
        if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    freeaddrinfo(res);
    return out;
}

int run_app(BotParts& parts, const terminal::BackendFactory& terminals, const std::string& host, std::uint16_t port) {
    auto site = create_dashboard_server(parts, host, port, terminals);
    InterruptWatcher interrupts;
    const std::uint16_t bound = site.server->port();
    const std::string local = local_address(host, bound);
    utils::get_logger("web")->info("Orvik Bot Trader dashboard ready at {}", local);
    print_addresses(host, bound, parts);
    interrupts.on_interrupt([&](const std::string& why) {
        begin_exit(why);
        stop_serving(site);
    });
    std::jthread browser_timer;
    if (host == "127.0.0.1" || host == "localhost") {
        browser_timer = std::jthread([local](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, stop, std::chrono::milliseconds(800), [] { return false; }) &&
                !stop.stop_requested())
                open_browser(local);
        });
    }
    site.server->serve_forever();
    begin_exit("serving ended");
    stop_serving(site);
    return 0;
}

int run_desktop(BotParts& parts, const terminal::BackendFactory& terminals, const std::string& host,
                std::uint16_t port) {
    auto site = create_dashboard_server(parts, host, port, terminals);
    const std::string local = local_address(host, site.server->port());
    const std::string opening = opening_address(host, site.server->port(), parts.dashboard_key);
    auto log = utils::get_logger("desktop");
    utils::get_logger("web")->info("Orvik Bot Trader dashboard ready at {}", local);
    InterruptWatcher interrupts;
    std::thread http([&] { site.server->serve_forever(); });
    pthread_setname_np(http.native_handle(), "orvik-http");
    interrupts.on_interrupt([&](const std::string& why) {
        begin_exit(why);
        close_native_window();  // the main thread then goes on as after the user closed it
        stop_serving(site);
    });

    std::string error;
    WindowResult result = WindowResult::closed;
    try {
        result = run_native_window(opening, find_window_icon(), error);
    } catch (...) {
        begin_exit("the window failed", 1);
        stop_serving(site);
        http.join();
        throw;
    }
    if (result == WindowResult::no_component) {
        log->warn("native window unavailable ({}) - opening dashboard in browser", error);
    } else if (result == WindowResult::create_failed) {
        log->warn("failed to create native window - opening dashboard in browser");
    }
    if (result != WindowResult::closed) {
        open_browser(opening);
        http.join();  // serves until interrupted
    }
    begin_exit(result == WindowResult::closed ? "window closed" : "serving ended");
    stop_serving(site);
    if (http.joinable()) http.join();
    return 0;
}

int run(const CommandLine& cl, BotParts& parts) {
    // The terminal is chosen once, and every executor the program builds copies this
    // factory, so all of them meet the one terminal. The simulated terminal's account is
    // read here, before anything serves or trades: a damaged file stops the start,
    // naming the file, instead of the bot finding a broker that has forgotten its positions.
    terminal::BackendFactory terminals;
    try {
        terminals = terminal::backend_factory_from_environment();
    } catch (const terminal::SimAccountError& e) {
        utils::get_logger("mt5")->critical("{}", e.what());
        throw;
    }
    return cl.browser ? run_app(parts, terminals, cl.host, cl.port) : run_desktop(parts, terminals, cl.host, cl.port);
}

}  // namespace orvik::app
