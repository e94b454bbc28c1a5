/*
 * Starts a Node script as a child process and talks to it through two pipes: JSON lines go to its
 * standard input, and the JSON lines it prints become events. A reader thread parses the output
 * into a queue, and next() takes events from that queue on the caller's thread, so the queue, the
 * history and the end flag are shared under one mutex. The constructor returns once the child has
 * reported its port, which url() needs.
 */
#include "tests/agent/bridge_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace orvik::test {

std::string BridgePeer::node() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

BridgePeer::BridgePeer(std::vector<std::string> args) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe)) throw std::runtime_error("pipe failed");
    args.insert(args.begin(), {node(), std::string(ORVIK_SOURCE_DIR) + "/tests/agent/bridge_peer.mjs"});
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        // The child must drop its copy of in_pipe[1]: while a write end stays open, its standard
        // input never reaches end of file, and the destructor relies on that.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
        ::chdir(ORVIK_SOURCE_DIR);  // node_modules of the project
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    // The parent's copy would keep the pipe open after the child exits, and read_loop() would then
    // never see the end.
    close(out_pipe[1]);
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    reader_ = std::thread([this] { read_loop(); });
    auto listening = next([](const Json& e) { return e.value("event", "") == "listening"; });
    if (!listening) throw std::runtime_error("the ws peer did not start");
    port_ = (*listening)["port"].get<int>();
}

BridgePeer::~BridgePeer() {
    if (in_fd_ >= 0) close(in_fd_);  // end of input ends the peer
    int status = 0;
    // Waits about one second at most, 50 polls of 20 ms. Once the child has been reaped here, the
    // next waitpid returns -1 and not 0, so the kill is skipped.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(20000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
}

std::string BridgePeer::url(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(port_) + "/bridge/ws";
}

void BridgePeer::command(const Json& cmd) {
    const std::string line = cmd.dump() + "\n";
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(in_fd_, line.data() + off, line.size() - off);
        if (n <= 0) throw std::runtime_error("the ws peer is gone");
        off += static_cast<std::size_t>(n);
    }
}

void BridgePeer::read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            Json e = Json::parse(buf.substr(0, nl), nullptr, false);
            // The line leaves the buffer before the validity check, so output that is not JSON is
            // skipped once. An unfinished last line stays for the next read.
            buf.erase(0, nl + 1);
            if (e.is_discarded()) continue;
            std::lock_guard lock(mutex_);
            pending_.push_back(e);
            seen_.push_back(std::move(e));
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
}

std::optional<Json> BridgePeer::next(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!pending_.empty()) {
            Json e = std::move(pending_.front());
            pending_.pop_front();
            // The mutex is held here, so a matcher that calls all_events() would deadlock.
            if (match(e)) return e;
        }
        // Tested after the queue is drained, so events that came before the end are still
        // delivered.
        if (ended_) return std::nullopt;
        if (cv_.wait_until(lock, until) == std::cv_status::timeout && pending_.empty()) return std::nullopt;
    }
}

std::optional<Json> BridgePeer::next_message(const std::string& kind, std::chrono::milliseconds timeout) {
    auto e = next(
        [&](const Json& e) {
            if (e.value("event", "") != "message" || !e["data"].is_object()) return false;
            const Json& d = e["data"];
            return kind == "id" ? d.contains("id") : d.value("type", "") == kind;
        },
        timeout);
    if (!e) return std::nullopt;
    return (*e)["data"];
}

std::vector<Json> BridgePeer::all_events() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

}  // namespace orvik::test
