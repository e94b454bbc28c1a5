#include "terminal/python_terminal.h"

#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvik::terminal {

namespace proto = protocol;

namespace {

// The longest answer line accepted from the worker: far above any answer the bot asks
// for (300 bars are about 40 KB), low enough that a runaway worker cannot eat the memory.
constexpr std::size_t MAX_ANSWER_LINE = 64u * 1024u * 1024u;
// How long a worker whose input was closed may take to end before it is killed.
constexpr auto EXIT_GRACE = std::chrono::milliseconds(2000);

utils::Logger mt5_log() { return utils::get_logger("mt5"); }

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The workers running now, for kill_workers_now. Its lock is never held during a call,
// so a call that stalls holding a backend's lock cannot keep a worker from being killed.
// Never destroyed: it may be read while the process ends.
struct RunningWorkers {
    std::mutex mutex;
    std::vector<pid_t> pids;
};
RunningWorkers& running_workers() {
    static auto* workers = new RunningWorkers;
    return *workers;
}

}  // namespace

void kill_workers_now() noexcept {
    auto& workers = running_workers();
    std::lock_guard lock(workers.mutex);
    for (pid_t pid : workers.pids) ::kill(pid, SIGKILL);
}

// --- command line --------------------------------------------------------------------------

std::vector<std::string> split_command(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool in_word = false;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote) {
                quote = 0;
            } else {
                current += c;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word) out.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            current += c;
            in_word = true;
        }
    }
    if (in_word) out.push_back(std::move(current));
    return out;
}

std::vector<std::string> python_command() {
    const char* env = std::getenv(ENV_MT5_PYTHON);
    if (env) {
        auto words = split_command(env);
        if (!words.empty()) return words;
    }
#ifdef _WIN32
    return {"python"};
#else
    return {"python3"};
#endif
}

std::string script_argument(const std::vector<std::string>& command, const std::filesystem::path& script) {
    const bool windows_python = std::any_of(command.begin(), command.end(), [](const std::string& word) {
        if (word.size() < 4) return false;
        return utils::ascii_lower(word.substr(word.size() - 4)) == ".exe";
    });
    std::string path = std::filesystem::absolute(script).lexically_normal().string();
    if (!windows_python || path.empty() || path.front() != '/') return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// --- the worker process --------------------------------------------------------------------

struct PythonTerminal::Worker {
    pid_t pid = -1;
    int in = -1;   // our end of its standard input
    int out = -1;  // our end of its standard output
    std::string buffer;  // answer bytes read but not yet a whole line
    bool answered = false;  // it has written a line: the interpreter and package are up
    std::jthread err_reader;

    ~Worker() {
        close_fd(in);
        close_fd(out);
    }
};

PythonTerminal::PythonTerminal() : PythonTerminal(Options{}) {}

PythonTerminal::PythonTerminal(Options options)
    : JsonTerminal(JsonTerminal::Options{"mt5", "mt5 worker", options.clock}), options_(std::move(options)) {
    if (options_.command.empty()) options_.command = python_command();
    if (options_.script.empty()) options_.script = utils::resource_dir() / "terminal" / "mt5_worker.py";
}

PythonTerminal::~PythonTerminal() {
    std::lock_guard lock(mutex_);
    stop_locked(false);
}

bool PythonTerminal::running() const {
    std::lock_guard lock(mutex_);
    return worker_ != nullptr;
}

int PythonTerminal::worker_pid() const {
    std::lock_guard lock(mutex_);
    return worker_ ? worker_->pid : 0;
}

void PythonTerminal::start_locked() {
    static std::once_flag ignore_sigpipe;
    // A worker that died while we write to it must give EPIPE, not end the bot.
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        start_error_ = std::string("cannot start the mt5 worker: ") + std::strerror(errno);
        close_all();
        return;
    }

    std::vector<std::string> args = options_.command;
    args.push_back(script_argument(options_.command, options_.script));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The worker's environment: ours with the extra entries replacing same-named ones.
    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('=') + 1);
        const bool replaced = std::any_of(options_.env.begin(), options_.env.end(),
                                          [&](const std::string& x) { return x.starts_with(name); });
        if (!replaced) env_store.emplace_back(entry);
    }
    for (const auto& x : options_.env) env_store.push_back(x);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Nothing else of ours reaches the worker: not a listening socket, not the log file,
    // whether or not whoever opened them thought of close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The worker starts with default signal handling (we ignore SIGPIPE, it should not).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::string error = "cannot start the mt5 worker with '" + options_.command.front() + "': " + std::strerror(rc);
        close_all();
        // Each connection attempt tries again: the same failure is said once, not every tick.
        if (error != start_error_) mt5_log()->error("{}", error);
        start_error_ = std::move(error);
        return;
    }
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);

    {
        auto& workers = running_workers();
        std::lock_guard lock(workers.mutex);
        workers.pids.push_back(pid);
    }
    auto worker = std::make_unique<Worker>();
    worker->pid = pid;
    worker->in = in_pipe[1];
    worker->out = out_pipe[0];
    const int err_fd = err_pipe[0];
    // The worker's diagnostics, line by line, until it closes standard error or the
    // worker is gone (a grandchild that kept the pipe open must not hold us up).
    worker->err_reader = std::jthread([err_fd](std::stop_token stop) {
        auto log = mt5_log();
        std::string pending;
        char chunk[4096];
        auto flush_lines = [&](bool all) {
            std::size_t start = 0, nl;
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                std::string line = pending.substr(start, nl - start);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) log->info("worker: {}", line);
                start = nl + 1;
            }
            pending.erase(0, start);
            if (all && !pending.empty()) {
                log->info("worker: {}", pending);
                pending.clear();
            }
            if (pending.size() > 65536) {  // a line without end: write what we have
                log->info("worker: {}", pending);
                pending.clear();
            }
        };
        while (!stop.stop_requested()) {
            pollfd p{err_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::read(err_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            flush_lines(false);
        }
        flush_lines(true);
        ::close(err_fd);
    });
    worker_ = std::move(worker);
    start_error_.clear();
    mt5_log()->info("mt5 worker started (pid {})", pid);
}

int PythonTerminal::stop_locked(bool kill_now) {
    if (!worker_) return -1;
    auto worker = std::move(worker_);
    close_fd(worker->in);  // end of input: a healthy worker leaves on its own
    int status = 0;
    bool reaped = false;
    if (!kill_now) {
        const auto until = std::chrono::steady_clock::now() + EXIT_GRACE;
        while (std::chrono::steady_clock::now() < until) {
            const pid_t r = ::waitpid(worker->pid, &status, WNOHANG);
            if (r == worker->pid || (r < 0 && errno != EINTR)) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!reaped) {
        ::kill(worker->pid, SIGKILL);
        while (::waitpid(worker->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    {
        // Reaped: the number may now belong to another process.
        auto& workers = running_workers();
        std::lock_guard lock(workers.mutex);
        std::erase(workers.pids, worker->pid);
    }
    worker->err_reader.request_stop();
    if (worker->err_reader.joinable()) worker->err_reader.join();
    return status;
}

void PythonTerminal::fail_locked(const std::string& text, bool kill_now) {
    const int status = stop_locked(kill_now);
    set_connected(false);
    // A worker that ended on its own says how; one we killed just now says nothing new.
    throw TransportError(kill_now || status < 0 ? text : text + " (" + status_text(status) + ")");
}

Json PythonTerminal::call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    if (!worker_ && proto::strip_method(method) == "initialize") start_locked();  // a connection attempt
    if (!worker_) throw TransportError(start_error_.empty() ? "mt5 worker not running" : start_error_);

    const std::int64_t id = ++next_id_;
    const std::string line = proto::encode_request(id, method, params) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(worker_->in, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_locked("mt5 worker gone before '" + method + "'", false);
        written += static_cast<std::size_t>(n);
    }

    // A new worker's first answer waits for the interpreter to start and the package to
    // import, which on a cold, busy machine takes seconds: whatever the first call, it gets
    // initialize's allowance, not a quick call's.
    const bool initialize = proto::strip_method(method) == "initialize";
    const auto allowed = initialize            ? timeout
                         : !worker_->answered ? std::max<std::chrono::milliseconds>(timeout, proto::method_timeout("initialize"))
                                              : options_.call_timeout.value_or(timeout);
    const auto deadline = std::chrono::steady_clock::now() + allowed;
    char chunk[65536];
    for (;;) {
        // Whole lines first: an answer to an earlier call that timed out is dropped.
        std::size_t nl;
        while ((nl = worker_->buffer.find('\n')) != std::string::npos) {
            std::string text = worker_->buffer.substr(0, nl);
            worker_->buffer.erase(0, nl + 1);
            Json message = Json::parse(text, nullptr, false);
            worker_->answered = true;
            if (message.is_discarded() || !message.is_object()) {
                mt5_log()->warn("mt5 worker wrote a line that is not an answer");
                continue;
            }
            auto got = message.find(proto::KEY_ID);
            if (got == message.end() || !got->is_number_integer() || got->get<std::int64_t>() != id) continue;
            auto answer = proto::read_answer(message);
            if (answer.error) throw TransportError("mt5 worker '" + method + "' error: " + *answer.error);
            return std::move(answer.result);
        }
        if (worker_->buffer.size() > MAX_ANSWER_LINE)
            fail_locked("mt5 worker answer to '" + method + "' too long", true);

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fail_locked("mt5 worker call '" + method + "' timed out", true);
        pollfd p{worker_->out, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            fail_locked("mt5 worker pipe failed: " + std::string(std::strerror(errno)), true);
        if (ready <= 0) continue;
        const ssize_t n = ::read(worker_->out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail_locked("mt5 worker ended during '" + method + "'", false);
        worker_->buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

Json PythonTerminal::request(const std::string& method, const Json& params) {
    return call(method, params, proto::method_timeout(method));
}

bool PythonTerminal::available() {
    {
        std::lock_guard lock(mutex_);
        if (!worker_) start_locked();
        if (!worker_) {
            set_last_error({-1, start_error_});
            return false;
        }
    }
    try {
        request(proto::prefixed("last_error"), Json::object());
        return true;
    } catch (const TransportError& e) {
        set_last_error({-1, e.what()});
        return false;
    }
}

ErrorPair PythonTerminal::last_error() {
    ErrorPair local = JsonTerminal::last_error();
    if (local.code == -1 || !running()) return local;
    try {
        const Json pair = request(proto::prefixed("last_error"), Json::object());
        if (pair.is_array() && pair.size() == 2 && pair[0].is_number_integer())
            return {pair[0].get<int>(), pair[1].is_string() ? pair[1].get<std::string>() : pair[1].dump()};
    } catch (const TransportError&) {
    }
    return local;
}

// --- choice at start-up ----------------------------------------------------------------------

PythonProbe::PythonProbe(Clock clock, std::function<std::shared_ptr<PythonTerminal>()> backend)
    : clock_(std::move(clock)), backend_(std::move(backend)) {}

std::shared_ptr<TerminalBackend> PythonProbe::get() {
    std::lock_guard lock(mutex_);
    if (found_) return found_;
    const TimePoint now = clock_();
    if (last_failure_ && now - *last_failure_ < std::chrono::minutes(1)) return nullptr;
    auto backend = backend_();
    if (backend && backend->available()) {
        found_ = backend;
        last_failure_.reset();
        return found_;
    }
    last_failure_ = now;
    mt5_log()->warn("MetaTrader5 package not usable through {}: {}", ENV_MT5_PYTHON,
                    backend ? backend->last_error().text : std::string("no backend"));
    return nullptr;
}

}  // namespace orvik::terminal
