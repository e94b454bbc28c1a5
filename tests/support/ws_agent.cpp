/*
 * Runs the Node script as a child process and talks to it over two pipes, one JSON object per line
 * each way. The constructor spawns the child, command() writes to its stdin, and read_line() cuts
 * its stdout into lines that the event methods parse and filter. Commands may come from several
 * threads, because a mutex keeps each line whole. The read buffer has no such lock, so after
 * serve() only the serving thread may read events. Destruction closes the child's stdin, reaps the
 * child and then joins that thread.
 */
#include "tests/support/ws_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace orvik::test {

namespace {

std::string script_path() { return std::string(ORVIK_SOURCE_DIR) + "/tests/bridge/ws_agent.mjs"; }

}  // namespace

// Both parts are checked as paths on disk, and posix_spawn does not search PATH either, so the
// node program must be a path.
bool WsAgent::available() {
    return std::filesystem::exists(ORVIK_NODE_PROGRAM) &&
           std::filesystem::exists(std::string(ORVIK_SOURCE_DIR) + "/node_modules/ws/package.json");
}

WsAgent::WsAgent(std::uint16_t port, const std::string& path) {
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these descriptors out of other child processes. A stray copy of the write
    // end would hold the agent's stdin open after the destructor closes it. The dup2 copies at 0
    // and 1 do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + path;
    std::vector<std::string> args = {ORVIK_NODE_PROGRAM, script_path(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, ORVIK_NODE_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends; while it held the write end of stdout, read_line() would
    // never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // posix_spawn returns the error number itself. The destructor does not run after a throwing
    // constructor, so the remaining ends are closed here.
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error("cannot start node");
    }
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    // Applies to the whole process: writing to a dead agent now fails with EPIPE, which command()
    // turns into an exception, instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
}

WsAgent::~WsAgent() {
    if (server_.joinable()) {
        server_.request_stop();
    }
    {
        // The serving thread may be writing an answer right now.
        std::lock_guard lock(write_mutex_);
        if (in_fd_ >= 0) close(in_fd_);
        in_fd_ = -1;
    }
    // Give the agent a moment to leave on its own, then make sure it is gone.
    int status = 0;
    bool reaped = false;
    // At most 100 waits of 10 ms, about one second.
    for (int i = 0; i < 100 && !reaped; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) reaped = true;
        else usleep(10000);
    }
    if (!reaped) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Joined before out_fd_ is closed, since the thread may still be polling it.
    if (server_.joinable()) server_.join();
    if (out_fd_ >= 0) close(out_fd_);
}

// Does not reap: the pid stays reserved until the destructor's waitpid.
void WsAgent::kill() { ::kill(pid_, SIGKILL); }

void WsAgent::command(const Json& cmd) {
    std::string line = cmd.dump() + "\n";
    std::lock_guard lock(write_mutex_);
    if (in_fd_ < 0) throw std::runtime_error("agent input closed");
    const char* p = line.data();
    std::size_t left = line.size();
    // A pipe may take only part of a line, so the rest is written under the same lock.
    while (left > 0) {
        ssize_t n = write(in_fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("agent input closed");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::optional<std::string> WsAgent::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One read can bring several lines: from "a\nb\nc" two calls return "a" and "b", and "c"
        // waits for its newline.
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r <= 0) continue;
        char buf[65536];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) {
            // Callers get the same empty result as on a timeout; only serve() uses the flag to
            // tell them apart.
            eof_ = true;
            return std::nullopt;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<WsAgent::Json> WsAgent::next_event(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    return Json::parse(*line);
}

std::optional<WsAgent::Json> WsAgent::wait_for(const std::string& ev, std::chrono::milliseconds timeout) {
    // One deadline covers all dropped events, so a stream of other events cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = next_event(left);
        if (!event) return std::nullopt;
        if ((*event)["ev"] == ev) return event;
    }
}

std::optional<WsAgent::Json> WsAgent::next_message(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = next_event(left);
        if (!event) return std::nullopt;
        // The text is JSON inside the event's JSON, so it is parsed a second time.
        if ((*event)["ev"] == "message") return Json::parse((*event)["text"].get<std::string>());
        if ((*event)["ev"] == "close") return std::nullopt;
    }
}

std::optional<WsAgent::Json> WsAgent::authenticate(const std::string& token) {
    if (!wait_for("open")) return std::nullopt;
    send(Json{{"type", "auth"}, {"token", token}});
    return next_message();
}

void WsAgent::serve(Answerer answerer) {
    server_ = std::jthread([this, answerer = std::move(answerer)](std::stop_token stop) {
        while (!stop.stop_requested() && !eof_) {
            // The short timeout lets the loop notice a stop request within about 100 ms.
            auto event = next_event(std::chrono::milliseconds(100));
            if (!event) continue;
            const auto& ev = (*event)["ev"];
            if (ev == "close") return;
            if (ev != "message") continue;
            Json reply = answerer(Json::parse((*event)["text"].get<std::string>()));
            if (!reply.is_null()) {
                try {
                    send(reply);
                } catch (const std::exception&) {
                    // An exception leaving the thread's function would terminate the program, so a
                    // closed agent input just ends serving.
                    return;
                }
            }
        }
    });
}

}  // namespace orvik::test
