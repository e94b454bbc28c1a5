// Raw bytes from a client, through the real server (request reader, request guard,
// body limits) into the dashboard's handler with a running engine on the simulated
// feed, over a real loopback socket. Whatever arrives, the server answers or closes
// and goes on serving; a crash in any of its threads ends the run.
#include "app/bot_site.h"
#include "config/app_config.h"
#include "engine/engine.h"
#include "execution/trade_executor.h"
#include "fuzz/fuzz_support.h"
#include "http/http_server.h"
#include "notify/notification_hub.h"
#include "utils/paths.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

namespace {

using namespace orvik;

struct Bot {
    std::unique_ptr<app::BotParts> parts;
    std::shared_ptr<engine::Engine> engine;
    std::unique_ptr<http::HttpServer> server;
    std::thread serving;

    Bot() {
        const auto root = fuzz::scratch_dir() / "project";
        std::filesystem::create_directories(root / "dashboard" / "web");
        std::filesystem::create_directories(root / "config");
        utils::set_project_dir_override(root);
        std::ofstream(root / "dashboard" / "web" / "index.html") << "INDEX";
        std::ofstream(root / "dashboard" / "web" / "home.html") << "HOME";
        std::ofstream(config::default_settings_path()) << R"({"poll_interval_ms": 300})";
        // Notifications go to a closed loopback port: a posted token must not reach the internet.
        engine::Engine::ExecutorFactory factory = [](const config::AppConfig& cfg) {
            notify::TelegramTransport nowhere{"http://127.0.0.1:9", std::chrono::milliseconds(200)};
            auto hub = std::make_shared<notify::NotificationHub>(cfg.telegram, true, nowhere);
            return std::make_shared<execution::TradeExecutor>(cfg, hub);
        };
        parts = std::make_unique<app::BotParts>();
        engine = std::make_shared<engine::Engine>(config::load_config(), factory);
        server = http::create_server("127.0.0.1", 0, app::make_handler(engine, *parts));
        serving = std::thread([s = server.get()] { s->serve_forever(); });
    }
};

Bot& bot() {
    static Bot* b = new Bot();  // lives for the whole run; the process exit ends it
    return *b;
}

// A socket connected to the server. Thousands of connections a second use up the local
// ports faster than their TIME_WAIT ends: a connect that finds none free waits and tries
// again. Any other failure means the server is gone, and ends the run.
int connect_to(std::uint16_t port) {
    for (int attempt = 0;; ++attempt) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) __builtin_trap();
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        const int error = errno;
        ::close(fd);
        if ((error == EADDRNOTAVAIL || error == EAGAIN || error == EINTR) && attempt < 6000) {
            ::usleep(10000);
            continue;
        }
        std::fprintf(stderr, "connect to the server failed: %s\n", std::strerror(error));
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = connect_to(bot().server->port());
    std::size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before reading everything
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) __builtin_trap();  // no answer within a minute
            break;                                                       // reset: fine
        }
    }
    ::close(fd);
    return 0;
}
