// The dashboard's HTTP layer over loopback: one request per connection, as the
// page's polls arrive. Figures: a small JSON reply, a page from the web folder,
// the guard's refusal, and the installer stream's throughput. The pure routing
// cost (no socket) is measured beside them as the reference.
#include "http/http_server.h"
#include "http/request_guard.h"
#include "dashboard/static_files.h"

#include <nlohmann/json.hpp>
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace orvik::dashboard;
using namespace orvik::http;
namespace fs = std::filesystem;

namespace {

// Sends one request on a new connection and returns the number of bytes received, status line and
// headers included. The reply is not parsed, so a refusal counts like any other answer.
std::size_t exchange(std::uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // One 1 MiB buffer per thread, reused between calls, keeps allocation out of the timings and
    // lets the eight-thread run read without sharing.
    static thread_local std::vector<char> buf(1 << 20);
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // Zero means the server closed the connection, a negative value an error. No content
        // length is read, so the loop relies on the server closing after its reply.
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
}

struct Fixture {
    fs::path dir = fs::temp_directory_path() / ("orvik-bench-http-" + std::to_string(::getpid()));
    std::unique_ptr<HttpServer> server;
    // Declared last so that it is destroyed first: the jthread joins while the server it runs is
    // still alive.
    std::jthread thread;

    Fixture() {
        fs::create_directories(dir / "web");
        std::ofstream(dir / "web" / "index.html") << std::string(8000, 'x');
        std::ofstream out(dir / "OrvikBotTrader.zip", std::ios::binary);
        std::string block(1 << 20, 'z');
        for (int i = 0; i < 64; ++i) out << block;
        // Closing flushes the 64 blocks of 1 MiB, 67,108,864 bytes in all, so the archive is
        // complete before the server can hand it out.
        out.close();
        ServerOptions options;
        HostSet hosts;
        // The empty host set is captured by value because the screen outlives this constructor.
        options.screen = [hosts](const Request& r) { return guard_request(r, hosts); };
        server = std::make_unique<HttpServer>(options, [this](const Request& r) -> Response {
            if (r.path == "/api/state") return send_json(ordered_json{{"ok", true}, {"status", "IDLE"}});
            if (r.path == "/api/download/windows") return download_windows(dir / "OrvikBotTrader.zip");
            return serve_static(r.path, r.header("Host"), {}, dir / "web");
        });
        thread = std::jthread([this] { server->serve_forever(); });
    }
    ~Fixture() {
        // Has to come before the members are destroyed: serve_forever takes no stop token, so the
        // join would wait for a loop that nobody had told to end.
        server->shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string get(const std::string& target, const std::string& host = "127.0.0.1") const {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    }
};

Fixture& fixture() {
    // Initialisation of a local static is thread-safe, so the eight threads of the parallel run
    // get one server even if they arrive together.
    static Fixture f;
    return f;
}

void BM_RouteWithoutSocket(benchmark::State& state) {
    Request req;
    req.method = "GET";
    req.path = "/api/state";
    req.headers.add("Host", "127.0.0.1:8080");
    for (auto _ : state) {
        // Calls the guard and the JSON builder directly, the same two steps the server's screen
        // and handler take for this path, without connection or parsing.
        auto refused = guard_request(req, {});
        Response r = send_json(ordered_json{{"ok", true}, {"status", "IDLE"}});
        benchmark::DoNotOptimize(refused);
        benchmark::DoNotOptimize(r.body);
    }
}
BENCHMARK(BM_RouteWithoutSocket);

void BM_JsonRequest(benchmark::State& state) {
    auto& f = fixture();
    std::string req = f.get("/api/state");
    for (auto _ : state) benchmark::DoNotOptimize(exchange(f.server->port(), req));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Eight clients at once. Real time is used because the server works on other threads, whose CPU
// time the client's own clock would miss.
BENCHMARK(BM_JsonRequest)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(8);

void BM_StaticPage(benchmark::State& state) {
    auto& f = fixture();
    std::string req = f.get("/index.html");
    for (auto _ : state) benchmark::DoNotOptimize(exchange(f.server->port(), req));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StaticPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GuardRefusal(benchmark::State& state) {
    auto& f = fixture();
    // Same path as BM_JsonRequest with a foreign Host header, so the difference lies in what the
    // screen does before the handler is reached.
    std::string req = f.get("/api/state", "evil.example");
    for (auto _ : state) benchmark::DoNotOptimize(exchange(f.server->port(), req));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GuardRefusal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InstallerStream64MiB(benchmark::State& state) {
    auto& f = fixture();
    std::string req = f.get("/api/download/windows");
    std::size_t bytes = 0;
    // Adds up over all iterations because SetBytesProcessed expects the total, not a per-request
    // size. Response headers are included, so each download counts slightly more than 64 MiB.
    for (auto _ : state) bytes += exchange(f.server->port(), req);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_InstallerStream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
