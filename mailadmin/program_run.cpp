#include "mailadmin/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace orvik::mailadmin {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read.fd = fds[0];
        write.fd = fds[1];
        return true;
    }
};

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole
// program. The signal is blocked on this thread while we write and any pending one is
// taken away before the old mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
};

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout, std::stop_token stop) {
    ProgramResult result;
    if (argv.empty() || argv[0].empty()) {
        result.error = "no program given";
        return result;
    }
    Pipe in, out, err;
    if (!in.open() || !out.open() || !err.open()) {
        result.error = std::string("cannot create pipes: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.fd, 2);
    // Nothing else of ours (sockets, database files) leaks into the program.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program starts with default signal handling whatever this thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (spawn_error != 0) {
        result.error = "cannot start " + argv[0] + ": " + std::strerror(spawn_error);
        return result;
    }

    SigpipeBlock no_sigpipe;
    for (Fd* fd : {&in.write, &out.read, &err.read}) ::fcntl(fd->fd, F_SETFL, ::fcntl(fd->fd, F_GETFL) | O_NONBLOCK);
    if (input.empty()) in.write.reset();

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t written = 0;
    int status = 0;
    bool exited = false;
    char buffer[4096];
    auto drain = [&](Fd& fd, std::string& into) {
        for (;;) {
            ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0) {
                into.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) fd.reset();
            return;
        }
    };

    while (true) {
        if (!exited) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) exited = true;
        }
        if (exited) {
            // What the program wrote before it ended is already in the pipes; a helper
            // it left behind holding them open does not hold us up.
            if (out.read.fd >= 0) drain(out.read, result.out);
            if (err.read.fd >= 0) drain(err.read, result.err);
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || stop.stop_requested()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.error = stop.stop_requested() ? std::string("stopped while running")
                                                 : fmt::format("timed out after {:g} s", timeout.count() / 1000.0);
            return result;
        }
        pollfd fds[3];
        nfds_t n = 0;
        int idx_in = -1, idx_out = -1, idx_err = -1;
        if (in.write.fd >= 0) { idx_in = static_cast<int>(n); fds[n++] = {in.write.fd, POLLOUT, 0}; }
        if (out.read.fd >= 0) { idx_out = static_cast<int>(n); fds[n++] = {out.read.fd, POLLIN, 0}; }
        if (err.read.fd >= 0) { idx_err = static_cast<int>(n); fds[n++] = {err.read.fd, POLLIN, 0}; }
        // Short slices: the end of the program (with its pipes still held by a helper)
        // and a stop request are both noticed promptly.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int slice = static_cast<int>(std::min<long long>(left, 50));
        int ready = ::poll(fds, n, slice);
        if (ready <= 0) continue;
        if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(in.write.fd, input.data() + written, input.size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // A program that stops reading early (EPIPE) simply gets no more input.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.write.reset();
        }
        if (idx_out >= 0 && (fds[idx_out].revents & (POLLIN | POLLHUP | POLLERR))) drain(out.read, result.out);
        if (idx_err >= 0 && (fds[idx_err].revents & (POLLIN | POLLHUP | POLLERR))) drain(err.read, result.err);
    }
    result.finished = true;
    result.status = decode_status(status);
    return result;
}

}  // namespace orvik::mailadmin
