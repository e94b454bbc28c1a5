#pragma once
// The terminal's own library, the MetaTrader5 Python package, reached through a worker
// process (terminal/mt5_worker.py) that this backend starts with the Python beside the
// terminal: a Windows Python on Windows, the same under Wine for a terminal under Wine,
// or any Python with a module of that name. Requests and answers are JSON lines over
// the worker's pipes in the bridge's message forms, so the answers are rebuilt exactly
// as the bridge facade rebuilds its agent's (terminal/json_terminal.h), and a crash
// inside the package takes down the worker, never the bot.
//
// One call at a time. A worker that dies or does not answer within the method's
// time-out is killed; the waiting call fails at once with the reason (a soft failure,
// as a vanished agent is) and the next connection attempt (initialize) starts a new
// worker. What the worker writes on standard error is logged on the "mt5" channel.
#include "terminal/json_terminal.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvik::terminal {

inline constexpr const char* ENV_MT5_PYTHON = "ORVIK_MT5_PYTHON";
inline constexpr const char* ENV_MT5_MODULE = "ORVIK_MT5_MODULE";

// A command line split into arguments the way a user writes it in ORVIK_MT5_PYTHON,
// without a shell: blanks separate, single or double quotes group (for paths with
// blanks), and a backslash is an ordinary character (Windows paths keep theirs).
std::vector<std::string> split_command(std::string_view text);

// The interpreter command: ORVIK_MT5_PYTHON when set and not blank, else "python3".
std::vector<std::string> python_command();

// The script argument for `command`: a Windows Python (a command naming an .exe, as
// under Wine) reads Unix paths through Wine's Z: drive, so "/opt/x/w.py" becomes
// "Z:\opt\x\w.py"; any other Python gets the path as it is.
std::string script_argument(const std::vector<std::string>& command, const std::filesystem::path& script);

class PythonTerminal final : public JsonTerminal {
public:
    struct Options {
        std::vector<std::string> command;  // interpreter and its arguments; python_command() when empty
        std::filesystem::path script;      // the worker; <resources>/terminal/mt5_worker.py when empty
        std::vector<std::string> env;      // extra "NAME=value" entries for the worker's environment
        Clock clock;                       // throttles warnings; system clock when empty
        // One time-out for every call but initialize instead of the method table's (a slow
        // terminal, tests); initialize keeps its own, which also covers starting the worker.
        std::optional<std::chrono::milliseconds> call_timeout;
    };

    PythonTerminal();
    explicit PythonTerminal(Options options);
    ~PythonTerminal() override;
    PythonTerminal(const PythonTerminal&) = delete;
    PythonTerminal& operator=(const PythonTerminal&) = delete;

    // The package's own last_error while the worker answers, so the client can say why
    // initialize or order_send gave nothing; after a failure of the worker itself,
    // (-1, what happened to it).
    ErrorPair last_error() override;

    // Starts the worker when none runs and asks whether the module imported: true when
    // it answers. The reason of a false is in last_error().
    bool available();

    // One call with the method's time-out and the worker's JSON answer as it came, so a
    // caller that forwards answers (the agent) passes every field the package gave.
    // Throws TransportError as the backend's own calls do. "mt5.initialize" starts a
    // worker when none runs; any other method fails while none runs.
    Json request(const std::string& method, const Json& params);

    bool running() const;
    // Process id of the running worker, 0 when none runs.
    int worker_pid() const;

protected:
    Json call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) override;

private:
    struct Worker;

    void start_locked();
    // Ends the worker (closing its input first, killing it after a grace period or at
    // once); its wait status, or -1 when none ran.
    int stop_locked(bool kill_now);
    // Ends the worker, marks this backend detached and throws TransportError(text).
    [[noreturn]] void fail_locked(const std::string& text, bool kill_now);

    Options options_;
    mutable std::mutex mutex_;
    std::unique_ptr<Worker> worker_;
    std::int64_t next_id_ = 0;
    std::string start_error_;
};

// Kills every worker this process started that has not been reaped yet, without waiting
// for a call or the lock a stalled call holds: the last act of a process that ends now
// (a killed worker would otherwise outlive the bot, stalled in its call).
void kill_workers_now() noexcept;

// The program's choice (terminal/backend_choice.h) when ORVIK_TERMINAL is not set but
// ORVIK_MT5_PYTHON is, and the agent's when it is given a Python: the Python backend
// when its module imports, otherwise none (and the simulated feed takes over). A failed
// check is repeated at most once a minute, not on every operation; once the module has
// imported the backend is kept.
class PythonProbe {
public:
    PythonProbe(Clock clock, std::function<std::shared_ptr<PythonTerminal>()> backend);
    std::shared_ptr<TerminalBackend> get();

private:
    Clock clock_;
    std::function<std::shared_ptr<PythonTerminal>()> backend_;
    std::mutex mutex_;
    std::optional<TimePoint> last_failure_;
    std::shared_ptr<PythonTerminal> found_;
};

}  // namespace orvik::terminal
