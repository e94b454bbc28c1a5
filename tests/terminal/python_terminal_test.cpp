// The Python worker backend against real worker processes: the worker's conversion of
// the package's values, the stand-in module's own account, a module that fails in every
// call, one that is missing or cannot load, a worker that dies or hangs in the middle of
// a call, and how the program chooses this backend.
#include "terminal/backend_choice.h"
#include "terminal/python_terminal.h"
#include "terminal/sim_terminal.h"
#include "tests/support/process.h"
#include "tests/support/python_standin.h"
#include "tests/support/terminal_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <future>

namespace orvik::test {
namespace {

using terminal::ErrorPair;
using terminal::PythonTerminal;
using J = terminal::Json;
using namespace std::chrono_literals;

std::shared_ptr<PythonTerminal> standin(std::vector<std::string> env = {}) {
    return std::make_shared<PythonTerminal>(standin_options(ORVIK_SOURCE_DIR, std::move(env)));
}

// Waits for a log line the worker writes when it reaches a point; the wait ends on the
// event, the limit only guards against a worker that never gets there.
bool wait_for_line(const LogCapture& log, const std::string& line) {
    // A steady clock is used because the worker is a real process that no manual clock can hurry.
    // The line is looked for before the limit is checked, so one that arrives during the last
    // sleep still counts.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!log.contains(line)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A worker stalling in `method`, whose calls may wait ten minutes: a call that ends soon
// after its worker did was ended by that, not by its time-out, however slow the machine.
std::shared_ptr<PythonTerminal> stalling_standin(const std::string& method) {
    auto options = standin_options(ORVIK_SOURCE_DIR, {"ORVIK_STANDIN_STALL=" + method});
    options.call_timeout = 10min;
    return std::make_shared<PythonTerminal>(options);
}

// Each row's expression is evaluated in a real interpreter and converted by the worker's own
// to_json. Records with named fields become objects while plain tuples and lists become arrays,
// NaN and infinity become null because JSON has no number for them, and 2**63 + 1 must survive
// although it does not fit a signed 64-bit integer.
TEST(MT5Worker, ConvertsThePackagesValuesByTheirKind) {
    struct Case {
        const char* python;  // an expression (numpy, datetime, collections are imported)
        const char* json;    // what the worker makes of it
    };
    const Case cases[] = {
        {"None", "null"},
        {"'Zürich'", R"("Zürich")"},
        {"True", "true"},
        {"-7", "-7"},
        {"2.5", "2.5"},
        {"float('nan')", "null"},
        {"float('inf')", "null"},
        {"numpy.int64(-5)", "-5"},
        {"numpy.uint64(2**63 + 1)", "9223372036854775809"},
        {"numpy.int32(7)", "7"},
        {"numpy.float32(0.5)", "0.5"},
        {"numpy.float64(1.25)", "1.25"},
        {"numpy.bool_(True)", "true"},
        {"numpy.array([1, 2, 3], dtype=numpy.uint64)", "[1,2,3]"},
        {"numpy.array([[1.5], [2.5]])", "[[1.5],[2.5]]"},
        {"numpy.array([(60, 1.5, 2**40)], dtype=[('time', '<i8'), ('close', '<f8'), ('tick_volume', '<u8')])[0]",
         R"({"time":60,"close":1.5,"tick_volume":1099511627776})"},
        {"{1: 'a', 'b': (1, 2)}", R"({"1":"a","b":[1,2]})"},
        {"collections.namedtuple('Tick', ['time', 'bid', 'ask'])(5, 1.1, 1.2)", R"({"time":5,"bid":1.1,"ask":1.2})"},
        {"collections.namedtuple('R', ['retcode', 'request'])(10009, collections.namedtuple('Q', ['symbol'])('X'))",
         R"({"retcode":10009,"request":{"symbol":"X"}})"},
        {"(collections.namedtuple('P', ['ticket'])(1), collections.namedtuple('P', ['ticket'])(2))",
         R"([{"ticket":1},{"ticket":2}])"},
        {"[numpy.int32(1), 'x', None]", R"([1,"x",null])"},
        {"datetime.datetime(2024, 5, 1, 12, 0, 30)", R"("2024-05-01T12:00:30")"},
        {"datetime.date(2024, 5, 1)", R"("2024-05-01")"},
        {"types.SimpleNamespace(login=5, server='S')", R"({"login":5,"server":"S"})"},
        {"decimal.Decimal('1.50')", R"("1.50")"},
        {"complex(1, 2)", "\"(1+2j)\""},
    };
    // The program prints one line of JSON for each line it reads. Its first argument is the
    // worker's directory, put at the front of the module path so that mt5_worker can be imported.
    // With ensure_ascii off, text such as the ü in Zürich comes out as itself and not as an
    // escape.
    std::string program =
        "import collections, datetime, decimal, json, sys, types, numpy\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import mt5_worker\n"
        "for line in sys.stdin:\n"
        "    print(json.dumps(mt5_worker.to_json(eval(line)), ensure_ascii=False, separators=(',', ':')))\n";
    std::string input;
    // All expressions go into one run, so the interpreter and numpy load just once. An expression
    // must therefore stay on one line, or the answers would no longer line up with the cases.
    for (const auto& c : cases) input += std::string(c.python) + "\n";
    auto run = run_process({STANDIN_PYTHON, "-c", program, std::string(ORVIK_SOURCE_DIR) + "/terminal"}, input,
                           {"PYTHONDONTWRITEBYTECODE=1"});
    // An expression that raises ends the program with a non-zero status, so its traceback is shown
    // here before any answer is compared.
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream out(run.out);
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line)) << c.python;
        EXPECT_EQ(J::parse(line), J::parse(c.json)) << c.python;
    }
}

// A structured array gives one object per bar, an array without rows gives an empty list, and None
// or a plain list gives null. Infinite and NaN prices turn into null inside their bar while the
// other fields of that bar stay. The volume 2**33 must arrive as 8589934592, beyond 32 bits.
TEST(MT5Worker, RatesBecomeOneObjectPerBarOrNothing) {
    struct Case {
        const char* python;
        const char* json;
    };
    const Case cases[] = {
        {"numpy.array([(60, 1.0, 2.0, 0.5, 1.5, 2**33, 12, 0), (120, 1.5, 1.5, 1.5, 1.5, 1, 7, 3)], dtype=DT)",
         R"([{"time":60,"open":1.0,"high":2.0,"low":0.5,"close":1.5,"tick_volume":8589934592,"spread":12,"real_volume":0},
             {"time":120,"open":1.5,"high":1.5,"low":1.5,"close":1.5,"tick_volume":1,"spread":7,"real_volume":3}])"},
        {"numpy.array([(60, 1.0, float('inf'), 0.5, float('nan'), 5, 1, 0)], dtype=DT)",
         R"([{"time":60,"open":1.0,"high":null,"low":0.5,"close":null,"tick_volume":5,"spread":1,"real_volume":0}])"},
        {"numpy.zeros(0, dtype=DT)", "[]"},
        {"None", "null"},
        {"[1, 2]", "null"},
    };
    // The rows pass through rates_json and then finite. Since json.dumps runs with
    // allow_nan=False, a NaN that finite had missed would raise and fail the run instead of
    // printing a word that is not JSON.
    std::string program =
        "import json, sys, numpy\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import mt5_worker\n"
        "DT = numpy.dtype([('time', '<i8'), ('open', '<f8'), ('high', '<f8'), ('low', '<f8'), ('close', '<f8'),"
        " ('tick_volume', '<u8'), ('spread', '<i4'), ('real_volume', '<u8')])\n"
        "for line in sys.stdin:\n"
        "    print(json.dumps(mt5_worker.finite(mt5_worker.rates_json(eval(line))), allow_nan=False))\n";
    std::string input;
    for (const auto& c : cases) input += std::string(c.python) + "\n";
    auto run = run_process({STANDIN_PYTHON, "-c", program, std::string(ORVIK_SOURCE_DIR) + "/terminal"}, input,
                           {"PYTHONDONTWRITEBYTECODE=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream out(run.out);
    for (const auto& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(out, line)) << c.python;
        EXPECT_EQ(J::parse(line), J::parse(c.json)) << c.python;
    }
}

// Seven lines go in and four answers come out, for the ids 1, "b", 3 and 4. The line that is not
// JSON, the request without an id and the one whose method is just "mt5." are passed over without
// stopping the worker. The "b" request shows that the prefix may be left out, that null parameters
// are accepted and that an id may be text.
TEST(MT5Worker, StandardOutputCarriesOnlyAnswers) {
    // The stand-in prints at initialize; requests without an id get no answer.
    const std::string input =
        R"({"id":1,"method":"mt5.initialize","params":{}})" "\n"
        R"({"method":"mt5.account_info"})" "\n"
        "not json\n"
        R"({"id":2,"method":"mt5."})" "\n"
        R"({"id":"b","method":"account_info","params":null})" "\n"
        R"({"id":3,"method":"mt5.nope"})" "\n"
        R"({"id":4,"method":"mt5.symbol_info","params":{"symbol":"NOPE"}})" "\n";
    auto run = run_process({STANDIN_PYTHON, std::string(ORVIK_SOURCE_DIR) + "/terminal/mt5_worker.py"}, input,
                           {"PYTHONPATH=" + std::string(ORVIK_SOURCE_DIR) + "/tests/terminal/python",
                            "PYTHONDONTWRITEBYTECODE=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream out(run.out);
    std::vector<J> answers;
    // Every line of standard output is parsed, so a stray print among the answers would show up as
    // a parse failure or a wrong count.
    for (std::string line; std::getline(out, line);) answers.push_back(J::parse(line));
    ASSERT_EQ(answers.size(), 4u) << run.out;
    EXPECT_EQ(answers[0], J::parse(R"({"id":1,"result":true})"));
    EXPECT_EQ(answers[1]["id"], "b");
    EXPECT_EQ(answers[1]["result"]["login"], 80012345);
    EXPECT_EQ(answers[2], J::parse(R"({"id":3,"error":"unknown method nope"})"));
    EXPECT_EQ(answers[3], J::parse(R"({"id":4,"result":null})"));
    // What the package prints comes out on standard error, which keeps standard output free for
    // the protocol.
    EXPECT_NE(run.err.find("MetaTrader5 stand-in: initialize"), std::string::npos) << run.err;
}

TEST(PythonTerminal, ReadsTheModulesAccountAndLogsWhatTheWorkerSays) {
    LogCapture log("mt5");
    auto backend = standin();
    ASSERT_TRUE(backend->initialize({}));
    auto account = backend->account_info();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->get_int("login"), 80012345);
    EXPECT_EQ(account->get_string("server"), "StandIn-Demo");
    EXPECT_EQ(account->get_string("name"), "Stand-in Trader");
    EXPECT_DOUBLE_EQ(account->get_double("balance"), 10000.0);
    // Every field of the package's record comes through, in its order.
    auto raw = backend->request("mt5.account_info", J::object());
    EXPECT_EQ(raw.begin().key(), "login");
    EXPECT_EQ(raw["company"], "Stand-in Markets Ltd");
    EXPECT_EQ(raw.size(), 28u);
    // The printed line travels apart from the answers, so it may reach the log later than the
    // call's result; hence a wait and not a plain check.
    EXPECT_TRUE(wait_for_line(log, "info worker: MetaTrader5 stand-in: initialize"));

    // The symbol list: the package's whole records cut down to the list's fields.
    auto listed = backend->request("mt5.symbols_get", J::object());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1], (J{{"name", "EURUSD"}, {"description", "EURUSD (stand-in)"}, {"path", "Stand-in\\EURUSD"},
                            {"digits", 5}, {"trade_mode", 4}, {"visible", false}, {"point", 0.00001}}));

    auto rates = backend->copy_rates_from_pos("Crash 500 Index", 1, 0, 300);
    ASSERT_TRUE(rates);
    ASSERT_EQ(rates->size(), 300u);
    EXPECT_GT(rates->back().tick_volume, std::int64_t{1} << 32);  // unsigned volumes keep their value
    // 300 one-minute bars span 299 steps, that is 17940 seconds between the first and the last.
    EXPECT_EQ(rates->back().time - rates->front().time, 299 * 60);

    auto sent = backend->order_send(J{{"action", 1}, {"symbol", "Crash 500 Index"}, {"volume", 0.2}, {"type", 0},
                                      {"price", 2800.0}, {"magic", 50014}, {"comment", "t"}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->get_int("retcode"), 10009);
    EXPECT_EQ(sent->get("request")["magic"], 50014);  // the result carries its request
    auto positions = backend->positions_get(std::string("Crash 500 Index"));
    ASSERT_TRUE(positions);
    ASSERT_EQ(positions->size(), 1u);
    // The order number in the send result is the ticket of the position it opened, which lets a
    // caller tie the two together.
    EXPECT_EQ(positions->front().get_int("ticket"), sent->get_int("order"));
}

// When the terminal answers, last_error gives the package's own code and text, both for the
// refusal and for the success after it. A refusal does not spoil the backend: the same instance
// can initialize again.
TEST(PythonTerminal, ThePackagesOwnReasonExplainsARefusal) {
    auto backend = standin();
    terminal::InitializeArgs args;
    args.login = 1;
    args.password = "x";
    args.server = "S";
    EXPECT_FALSE(backend->initialize(args));
    EXPECT_EQ(backend->last_error(), (ErrorPair{-6, "Terminal: Authorization failed"}));
    EXPECT_TRUE(backend->initialize({}));
    EXPECT_EQ(backend->last_error(), (ErrorPair{1, "Success"}));
}

// An exception in the package becomes an error answer for that one call, with the method and the
// exception's text in last_error. Several calls fail in a row and the reason belongs to the
// latest, order_send.
TEST(PythonTerminal, AModuleThatFailsInEveryCallGivesNothingAndSaysWhy) {
    auto backend = standin({"ORVIK_MT5_MODULE=mt5_raising"});
    EXPECT_FALSE(backend->initialize({}));
    EXPECT_EQ(backend->last_error(),
              (ErrorPair{-1, "mt5 worker 'mt5.initialize' error: terminal exploded in initialize"}));
    EXPECT_FALSE(backend->symbol_info("EURUSD"));
    EXPECT_FALSE(backend->symbol_select("EURUSD", true));
    EXPECT_FALSE(backend->copy_rates_from_pos("EURUSD", 1, 0, 10));
    EXPECT_FALSE(backend->positions_get(std::nullopt));
    EXPECT_FALSE(backend->order_send(J::object()));
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "mt5 worker 'mt5.order_send' error: terminal exploded in order_send"}));
    EXPECT_TRUE(backend->running());  // the worker itself is fine
}

// The worker starts but its package cannot be loaded, so available() is false and initialize
// fails. The reason must hold both the general sentence and Python's own exception, which tells a
// package that is missing from one that is there but cannot load.
TEST(PythonTerminal, AModuleThatDoesNotImportRefusesEveryCall) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        const char* reason;
    };
    const Case cases[] = {
        {"missing", {"ORVIK_MT5_MODULE=MetaTrader5_absent"}, "ModuleNotFoundError: No module named 'MetaTrader5_absent'"},
        {"broken", {"ORVIK_MT5_MODULE=mt5_broken_import"}, "ImportError: DLL load failed while importing _core"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto backend = standin(c.env);
        EXPECT_FALSE(backend->available());
        EXPECT_FALSE(backend->initialize({}));
        const ErrorPair e = backend->last_error();
        EXPECT_EQ(e.code, -1);
        EXPECT_NE(e.text.find("MetaTrader5 package not installed on this machine"), std::string::npos) << e.text;
        EXPECT_NE(e.text.find(c.reason), std::string::npos) << e.text;
        EXPECT_FALSE(backend->account_info());
    }
    EXPECT_TRUE(standin()->available());
}

TEST(PythonTerminal, AnInterpreterThatCannotStartIsAClearFailure) {
    auto options = standin_options(ORVIK_SOURCE_DIR);
    options.command = {"/nonexistent/python3"};
    PythonTerminal backend(options);
    EXPECT_FALSE(backend.initialize({}));
    EXPECT_EQ(backend.last_error(),
              (ErrorPair{-1, "cannot start the mt5 worker with '/nonexistent/python3': No such file or directory"}));
    EXPECT_FALSE(backend.running());
    EXPECT_FALSE(backend.symbol_info("EURUSD"));
}

TEST(PythonTerminal, AWorkerKilledMidCallFailsThatCallAtOnceAndTheNextInitializeStartsAnother) {
    LogCapture log("mt5");
    auto backend = stalling_standin("symbol_info_tick");
    ASSERT_TRUE(backend->initialize({}));
    const int first = backend->worker_pid();
    ASSERT_GT(first, 0);
    // std::launch::async makes the call run on its own thread at once. A deferred call would not
    // start before get(), and the stall line awaited next would never be written.
    auto pending = std::async(std::launch::async, [&] { return backend->symbol_info_tick("Crash 500 Index"); });
    ASSERT_TRUE(wait_for_line(log, "info worker: stalling symbol_info_tick"));
    // The signal is sent only after the worker has reported that it is inside the call; sent
    // earlier, it could hit before the request was read and test a different path.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);  // far below the call's time-out
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(backend->last_error(),
              (ErrorPair{-1, "mt5 worker ended during 'mt5.symbol_info_tick' (signal 9)"}));
    EXPECT_FALSE(backend->running());
    EXPECT_FALSE(backend->connected());
    // Until the next connection attempt every call fails at once.
    EXPECT_FALSE(backend->account_info());
    EXPECT_FALSE(backend->symbol_info("Crash 500 Index"));
    // The first failure named the method and the signal. This one says that there is no worker,
    // because an ordinary call does not start a new one; that is left to initialize.
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "mt5 worker not running"}));
    ASSERT_TRUE(backend->initialize({}));
    // A different process id proves that a new worker was started. It stalls in symbol_info_tick
    // like the first one, so account_info is the call used to show that it answers.
    EXPECT_NE(backend->worker_pid(), first);
    EXPECT_TRUE(backend->account_info());
}

TEST(PythonTerminal, KillWorkersNowEndsAStalledWorkerWhileItsCallHoldsTheBackend) {
    LogCapture log("mt5");
    auto backend = stalling_standin("symbol_info_tick");
    ASSERT_TRUE(backend->initialize({}));
    const int pid = backend->worker_pid();
    auto pending = std::async(std::launch::async, [&] { return backend->symbol_info_tick("Crash 500 Index"); });
    ASSERT_TRUE(wait_for_line(log, "info worker: stalling symbol_info_tick"));
    terminal::kill_workers_now();  // returns although the call holds the backend's lock
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);  // far below the call's time-out
    EXPECT_FALSE(pending.get());
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "mt5 worker ended during 'mt5.symbol_info_tick' (signal 9)"}));
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists for this purpose, so a failure here means it was reaped
    // as well.
    EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
    terminal::kill_workers_now();  // nothing left to kill; a reaped number is not reused
    // Killing the workers does not shut the backend for good: the next initialize starts a fresh
    // one.
    ASSERT_TRUE(backend->initialize({}));
    EXPECT_TRUE(backend->account_info());
}

// Here the backend itself ends the worker, so the reason reads "timed out" and not "ended during".
// With the process gone, no late answer can turn up and be taken for the answer to a later call.
TEST(PythonTerminal, AWorkerThatStopsAnsweringIsKilledAtTheTimeout) {
    auto options = standin_options(ORVIK_SOURCE_DIR, {"ORVIK_STANDIN_STALL=account_info"});
    options.call_timeout = 1500ms;
    auto backend = std::make_shared<PythonTerminal>(options);
    ASSERT_TRUE(backend->initialize({}));
    const int pid = backend->worker_pid();
    EXPECT_FALSE(backend->account_info());
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "mt5 worker call 'mt5.account_info' timed out"}));
    EXPECT_FALSE(backend->running());
    EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
    ASSERT_TRUE(backend->initialize({}));
    // The new worker has the same environment and would stall in account_info again, so a
    // different method shows that it works.
    EXPECT_TRUE(backend->symbol_info("Crash 500 Index"));
}

TEST(PythonTerminal, ANewWorkersFirstAnswerMayTakeAsLongAsStartingTheTerminal) {
    // The package's import takes longer than a call may: the first answer still counts
    // (starting the interpreter and importing is initialize's work, whichever call comes
    // first), and only later calls are held to the short time-out.
    auto options = standin_options(ORVIK_SOURCE_DIR, {"ORVIK_STANDIN_IMPORT_SECONDS=2.5",
                                                      "ORVIK_STANDIN_STALL=account_info"});
    options.call_timeout = 1000ms;
    auto backend = std::make_shared<PythonTerminal>(options);
    // This is the first call, so it starts the worker and waits through the import: 2.5 s against
    // a call time-out of 1 s.
    EXPECT_TRUE(backend->available()) << backend->last_error().text;
    ASSERT_TRUE(backend->initialize({}));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(backend->account_info());
    // The bound sits well above the 1 s time-out, to leave room for a slow machine, and below the
    // 15 s that initialize gets, so the two limits cannot be confused.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // not initialize's 15 s
    EXPECT_EQ(backend->last_error(), (ErrorPair{-1, "mt5 worker call 'mt5.account_info' timed out"}));
}

// Blanks separate words, quotes group them and disappear, and backslashes stay as they are, so
// Windows paths need no doubling. Nothing is interpreted as a shell would: the semicolon right
// after the closing quote simply joins that word, giving "print(1); x;", and rm becomes a further
// argument. Blank text gives no words.
TEST(PythonTerminalCommand, InterpreterCommandsSplitWithoutAShell) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"python3", {"python3"}},
        {"  /usr/bin/python3   -u ", {"/usr/bin/python3", "-u"}},
        {R"(wine C:\Python311\python.exe)", {"wine", R"(C:\Python311\python.exe)"}},
        {R"(wine "C:\Program Files\Python311\python.exe")", {"wine", R"(C:\Program Files\Python311\python.exe)"}},
        {R"(env 'A=b c' python3)", {"env", "A=b c", "python3"}},
        {R"(python3 -c "print(1); x"; rm -rf /)", {"python3", "-c", "print(1); x;", "rm", "-rf", "/"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(terminal::split_command(text), words) << text;
}

// A Windows interpreter run by Wine cannot use a Unix path, so the script's path gets the Z:
// prefix and backslashes: /a/b.py becomes Z:\a\b.py. The upper-case .EXE row, with an option after
// it, must be recognised as well. Paths are also tidied: in /a/./c/../b.py the dot goes and c
// cancels against the two dots, leaving /a/b.py.
TEST(PythonTerminalCommand, AWindowsPythonGetsTheScriptThroughWinesZDrive) {
    struct Case {
        std::vector<std::string> command;
        const char* script;
        const char* argument;
    };
    const Case cases[] = {
        {{"python3"}, "/opt/orvik/share/terminal/mt5_worker.py", "/opt/orvik/share/terminal/mt5_worker.py"},
        {{"wine", R"(C:\Python311\python.exe)"}, "/opt/orvik/share/terminal/mt5_worker.py",
         R"(Z:\opt\orvik\share\terminal\mt5_worker.py)"},
        {{"wine64", R"(C:\PYTHON\PYTHON.EXE)", "-u"}, "/a/b.py", R"(Z:\a\b.py)"},
        {{"/usr/bin/python3"}, "/a/./c/../b.py", "/a/b.py"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal::script_argument(c.command, c.script), c.argument) << c.script;
}

TEST(PythonTerminalChoice, AFailedCheckIsRepeatedAtMostOnceAMinute) {
    ManualClock clock(test_start());
    int made = 0;
    std::string module = "MetaTrader5_absent";
    // The lambda holds made and module by reference, so the test can count how often a backend is
    // built and change which module the next one will load.
    terminal::PythonProbe probe(clock.clock(), [&] {
        ++made;
        return standin({"ORVIK_MT5_MODULE=" + module});
    });
    EXPECT_FALSE(probe.get());
    EXPECT_EQ(made, 1);
    clock.advance(59s);
    EXPECT_FALSE(probe.get());
    EXPECT_EQ(made, 1);
    module = "MetaTrader5";
    // 59 s and 2 s make 61 s since the failed check, so this is the first get() that may build a
    // backend again. It picks up the module name changed just before.
    clock.advance(2s);
    auto found = probe.get();
    ASSERT_TRUE(found);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(probe.get(), found);  // kept once found
    EXPECT_EQ(made, 2);
}

// Sets an environment variable, or removes it when value is null, and puts the former state back
// on leaving the scope. Nested objects for the same name unwind in reverse order, each restoring
// what it found.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change, because the pointer from getenv
        // need not stay valid after setenv. An empty old_ means the variable was not set, which
        // differs from being set to an empty text.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive this object; the constants passed in the
    // test below do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(PythonTerminalChoice, TheProgramsFactoryFollowsTheEnvironment) {
    // Removed for the whole test, so a value from the developer's own shell cannot influence the
    // choices below.
    ScopedEnv python(terminal::ENV_MT5_PYTHON, nullptr);
    {
        // Each choice lives in its own block, so it is undone before the next one is made. The
        // factory is created inside the block, while the variable is set.
        ScopedEnv choice(terminal::ENV_TERMINAL, "python");
        const auto factory = terminal::backend_factory_from_environment();
        auto backend = factory.local();
        EXPECT_TRUE(std::dynamic_pointer_cast<PythonTerminal>(backend));
        const auto copy = factory;
        EXPECT_EQ(backend, copy.local());  // one worker for the factory and all its copies
    }
    {
        ScopedEnv choice(terminal::ENV_TERMINAL, "sim");
        EXPECT_TRUE(
            std::dynamic_pointer_cast<terminal::SimTerminal>(terminal::backend_factory_from_environment().local()));
    }
    ScopedEnv choice(terminal::ENV_TERMINAL, nullptr);
    // With neither variable set the factory gives no local backend at all, which differs from
    // asking for "sim" and getting a SimTerminal.
    EXPECT_FALSE(terminal::backend_factory_from_environment().local());
    // With only ORVIK_MT5_PYTHON the worker is tried; this process's resources hold no
    // worker script, so the simulated feed stays in charge.
    ScopedEnv set(terminal::ENV_MT5_PYTHON, STANDIN_PYTHON);
    EXPECT_FALSE(terminal::backend_factory_from_environment().local());
}

}  // namespace
}  // namespace orvik::test
