// The desktop agent's real window under a virtual X display, against a running bot's
// bridge endpoint (ORVIK_TEST_BRIDGE_URL, ORVIK_TEST_BRIDGE_TOKEN) with the simulated
// terminal behind the agent. Buttons are pressed through the widgets themselves.
#include "agent/agent_app.h"
#include "agent/agent_settings.h"
#include "agent/terminal_detection.h"
#include "platform/secret_box.h"
#include "terminal/sim_terminal.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace orvik;
using agent::AgentApp;
using terminal::Json;

namespace {

// Drives the agent's window on the thread that runs Qt's event loop, so nothing timed or handed
// over from elsewhere shows up until a test pumps events. Most window tests take sim_options(),
// launch an AgentApp, press its widgets and poll through wait_until; the splash and autostart
// tests pass in a Timeline's scheduler, so that the window's delays elapse only on advance(). The
// settings file and the session entry are real paths shared between tests: the fixture deletes
// both before a window test, while the settings tests write the file themselves before reading it.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset variable, which std::string cannot be built from. Unset and
    // empty therefore look alike to callers, which test with empty().
    return v ? v : "";
}

// Binary mode keeps line endings as written, which the searches for "\n" rely on. A file that
// cannot be opened reads as an empty string, not as an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the event loop until `ok` holds or `ms` pass.
template <class F>
bool wait_until(F ok, int ms = 15000) {
    QElapsedTimer t;
    t.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // processing any event, and one that comes true during the last turn still counts.
    // processEvents returns as soon as nothing is pending; 50 ms only caps a busy turn.
    while (!ok()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

agent::AgentAppOptions sim_options() {
    agent::AgentAppOptions o;
    o.assets = fs::path(env("ORVIK_TEST_ASSETS"));
    // The space in the folder name matters: the autostart test expects this path in quotes on the
    // Exec line.
    o.program = "/opt/Orvik Agent/bin/Orvik_Bridge_Agent";
    o.splash_ms = 300;
    // Attached as a terminal the user has logged in to.
    auto sim = std::make_shared<terminal::SimTerminal>();
    sim->initialize({});
    // The lambda shares ownership, so the terminal lives as long as any copy of the options, and
    // each call hands out the same initialized instance.
    o.terminal = [sim] { return sim; };
    return o;
}

// The window's timed steps on a clock the test moves: advance() runs every step due by
// then in time order (steps scheduled while it runs included), skipping those whose
// object is gone.
class Timeline {
public:
    // The returned function holds a plain pointer to this Timeline, so the Timeline must outlive
    // the app that uses it. Tests declare it before the AgentApp, which is then destroyed first.
    agent::Scheduler scheduler() {
        return [this](int ms, QObject* context, std::function<void()> task) {
            // The key is the due time, then a running number, so steps due at the same moment run
            // in the order they were scheduled and never collide in the map. QPointer turns null
            // when the context object is destroyed.
            due_.emplace(std::make_pair(now_ + ms, next_++), Step{QPointer<QObject>(context), std::move(task)});
        };
    }
    void advance(int ms) {
        const long long until = now_ + ms;
        // The first entry is looked up afresh on each turn, which is how a step added by a running
        // task is still run when it falls due by `until`.
        while (!due_.empty() && due_.begin()->first.first <= until) {
            // The step is moved out and its entry erased before the task runs, because the task
            // may add entries to the same map. The key is not touched by the move, so the next
            // line can still read it.
            auto step = std::move(due_.begin()->second);
            // The clock stops at each step's own due time, so delays chain from there. A step that
            // reschedules itself every 70 ms runs at 70, 140, 210 and so on even if the test jumps
            // straight to 2500; setting `until` here at once would push the second run to 2570.
            now_ = due_.begin()->first.first;
            due_.erase(due_.begin());
            if (step.context) step.task();
        }
        // The clock ends at the requested time even when the last step was due earlier or none
        // was. Pending Qt events are then handled, so the caller sees the widgets after the steps
        // took effect.
        now_ = until;
        QApplication::processEvents();
    }
    // `at` counts from the Timeline's creation and must not lie before the present time, as a
    // negative distance would turn the clock back. The present time itself is fine: it runs what
    // is due now.
    void advance_to(long long at) { advance(static_cast<int>(at - now_)); }

private:
    struct Step {
        QPointer<QObject> context;
        std::function<void()> task;
    };
    long long now_ = 0;
    long long next_ = 0;
    std::map<std::pair<long long, long long>, Step> due_;
};

class AgentWindow : public ::testing::Test {
protected:
    // Without this, settings saved by one test would be loaded by the window of the next, and the
    // check that Auto-detect saves nothing would find an old file. Removing a file that is not
    // there is no error.
    void SetUp() override {
        fs::remove(agent::settings_path());
        fs::remove(agent::autostart_entry_path());
    }
};

}  // namespace

TEST_F(AgentWindow, ConnectsShowsTheAccountStopsAndKeepsTheTokenProtected) {
    // An older file: clear token, an unknown key kept, an empty url that leaves the default.
    const std::string url = env("ORVIK_TEST_BRIDGE_URL");
    const std::string token = env("ORVIK_TEST_BRIDGE_TOKEN");
    ASSERT_FALSE(url.empty());
    {
        Json old = {{"url", url}, {"token", token}, {"mt5_path", "C:\\MT5\\terminal64.exe"}, {"theme", "dark"}};
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the app reads it.
        std::ofstream(agent::settings_path()) << old.dump();
    }
    AgentApp app(sim_options());
    app.launch();
    ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));
    EXPECT_EQ(app.token_entry()->text().toStdString(), token);
    EXPECT_EQ(app.token_entry()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(app.status_text(), "Ready");
    EXPECT_EQ(app.account_text(), QString::fromUtf8("MetaTrader 5: detecting\u2026"));
    EXPECT_EQ(app.dot_color(), QColor("#7d818d"));

    app.start_button()->click();
    EXPECT_EQ(app.start_button()->text(), "Stop agent");
    // The click returns before the connection is up, so the green dot is waited for. The account
    // line and the log are waited for separately, as they need not arrive together with it.
    ASSERT_TRUE(wait_until([&] { return app.dot_color() == QColor("#22c55e"); })) << app.status_text().toStdString();
    EXPECT_EQ(app.status_text(), QString::fromUtf8("Connected \u2014 trading through your MetaTrader 5"));
    ASSERT_TRUE(wait_until([&] { return app.account_text().startsWith("Account "); }));
    EXPECT_EQ(app.account_text().toStdString(),
              "Account 51234567 \u00b7 OrvikSim-Demo \u00b7 10,000.00 USD \u00b7 Simulated Account");
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("authenticated with server"); }));
    // The multiline option lets ^ and $ match at each log line instead of only at the ends of the
    // whole log. The address is escaped because its dots would otherwise match any character.
    EXPECT_TRUE(app.log_text().contains(QRegularExpression(
        QString::fromUtf8("^\\d\\d:\\d\\d:\\d\\d \\| INFO \\| starting agent \u2192 ") +
            QRegularExpression::escape(QString::fromStdString(url)) + "$",
        QRegularExpression::MultilineOption)))
        << app.log_text().toStdString();

    const std::string shots = env("ORVIK_TEST_SCREENS");
    if (!shots.empty()) {
        fs::create_directories(shots);
        QApplication::processEvents();
        EXPECT_TRUE(app.grab().save(QString::fromStdString(shots + "/agent_window_connected.png")));
    }

    // Starting saved the settings: the token protected, the other keys in their order.
    const std::string text = slurp(agent::settings_path());
    // The raw text is searched, not the parsed "token" value, so a clear copy under any other key
    // would be caught too.
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    Json stored = Json::parse(text);
    ASSERT_TRUE(stored["token"].is_string());
    EXPECT_TRUE(platform::is_protected(stored["token"].get<std::string>()));
    EXPECT_EQ(platform::unprotect_secret(stored["token"].get<std::string>()), token);
    std::vector<std::string> keys;
    for (auto& [k, v] : stored.items()) keys.push_back(k);
    // The file written at the start had no "autostart", yet the key is expected fourth, ahead of
    // the unknown "theme". This also pins that Json keeps insertion order: sorted keys would begin
    // with "autostart".
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "token", "mt5_path", "autostart", "theme"}));
    EXPECT_EQ(stored["url"], url);
    // Position 0 is the opening brace, so the line break before the first key sits at 1.
    EXPECT_EQ(text.find("\n  \"url\": "), 1u) << "two-space indent";
    // And reads back as the clear token.
    EXPECT_EQ(agent::load_settings(agent::settings_path())["token"], token);

    // The same button now stops the agent. Button, status and dot are checked with no event
    // processed in between, so the click itself must change them; only the log line is waited for.
    app.start_button()->click();
    EXPECT_FALSE(app.has_agent());
    EXPECT_EQ(app.start_button()->text(), "Start agent");
    EXPECT_EQ(app.status_text(), "Stopped");
    EXPECT_EQ(app.dot_color(), QColor("#7d818d"));
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("| INFO | agent stopped"); }));
    // The account line keeps what it last showed.
    EXPECT_TRUE(app.account_text().startsWith("Account 51234567"));
}

TEST_F(AgentWindow, AStartWithoutATokenOnlySaysSo) {
    AgentApp app(sim_options());
    app.launch();
    ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));
    // Spaces alone must count as no token, so a plain test for an empty entry would not pass here.
    app.token_entry()->setText("   ");
    app.start_button()->click();
    EXPECT_EQ(app.status_text(), "Bridge token is missing.");
    EXPECT_FALSE(app.has_agent());
    EXPECT_EQ(app.start_button()->text(), "Start agent");
}

TEST_F(AgentWindow, AutostartBoxWritesAndRemovesTheSessionEntry) {
    AgentApp app(sim_options());
    app.launch();
    ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));
    ASSERT_FALSE(app.autostart_box()->isChecked());
    const fs::path entry = agent::autostart_entry_path();

    app.autostart_box()->click();
    ASSERT_TRUE(fs::exists(entry));
    const std::string desktop = slurp(entry);
    // The header is the first line and has no line break before it. The other two patterns begin
    // with one, so they match only from the start of a line.
    EXPECT_NE(desktop.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nExec=\"/opt/Orvik Agent/bin/Orvik_Bridge_Agent\" --autostart\n"), std::string::npos)
        << desktop;
    // The box acts on two places, the session entry and the saved setting, and both must follow
    // each click.
    EXPECT_EQ(agent::load_settings(agent::settings_path())["autostart"], true);
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("start with Windows enabled"); }));

    app.autostart_box()->click();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(agent::load_settings(agent::settings_path())["autostart"], false);
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("start with Windows disabled"); }));
}

TEST_F(AgentWindow, EntriesTakeTheSpareWidth) {
    AgentApp app(sim_options());
    app.launch();
    ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));
    // The address entry sits in a wrapper inside the box, hence two steps up. Positions are mapped
    // to the box because widgets with different parents have x values that cannot be compared
    // directly.
    const QWidget* box = app.url_entry()->parentWidget()->parentWidget();
    const auto left = [&](const QWidget* w) { return w->mapTo(box, QPoint(0, 0)).x(); };
    const auto right = [&](const QWidget* w) { return left(w) + w->width(); };
    // Zero marks the first pass, which has no earlier width to compare with.
    int path_width_before = 0;
    for (const int width : {560, 900}) {
        SCOPED_TRACE(width);
        app.resize(width, 620);
        // A resize reaches the layout through events, so positions are read only after these are
        // processed.
        QApplication::processEvents();
        // One left edge for the three entries. The address and the token end 14 px from
        // the right of the box's grid, as the button does; the terminal path ends 14 px
        // before the button.
        const QRect grid = box->layout()->contentsRect();
        // The sum is the first pixel past the grid. QRect::right() would be one less and put each
        // 14 px comparison off by one.
        const int inner_right = grid.x() + grid.width();
        for (const QLineEdit* e : {app.url_entry(), app.token_entry(), app.path_entry()})
            EXPECT_EQ(left(e), left(app.url_entry()));
        EXPECT_EQ(right(app.url_entry()) + 14, inner_right);
        EXPECT_EQ(right(app.token_entry()) + 14, inner_right);
        EXPECT_EQ(right(app.detect_button()) + 14, inner_right);
        EXPECT_EQ(right(app.path_entry()) + 14, left(app.detect_button()));
        // Spare width goes to the entries, none to the captions or the button.
        if (path_width_before != 0) {
            // The window grows by 340 px, and the path entry must gain exactly that much; if
            // captions or the button took a share, it would gain less.
            EXPECT_EQ(app.path_entry()->width() - path_width_before, 900 - 560);
        }
        path_width_before = app.path_entry()->width();
    }
    app.resize(560, 620);
    // At the starting size a local address is shown whole.
    app.url_entry()->setText("ws://127.0.0.1:40233/bridge/ws");
    QApplication::processEvents();
    // The entry must be wider than the text by more than 12 px, since its frame and inner margins
    // take part of the width.
    EXPECT_GT(app.url_entry()->width(),
              app.url_entry()->fontMetrics().horizontalAdvance(app.url_entry()->text()) + 8 + 4);
    const std::string shots = env("ORVIK_TEST_SCREENS");
    if (!shots.empty()) {
        fs::create_directories(shots);
        EXPECT_TRUE(app.grab().save(QString::fromStdString(shots + "/agent_window_idle.png")));
    }
}

TEST_F(AgentWindow, SplashFillsItsBarThenGivesWayToTheWindowAfterTwoAndAHalfSeconds) {
    Timeline time;
    auto options = sim_options();
    options.splash_ms = 2500;
    options.schedule = time.scheduler();
    AgentApp app(options);
    app.launch();
    QApplication::processEvents();
    const agent::Splash* splash = app.splash();
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_FALSE(app.isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The splash is centred with integer division: on a 1920 x 1080 screen at the origin its
    // corner is at (720, 390).
    EXPECT_EQ(splash->geometry(), QRect(screen.x() + (screen.width() - 480) / 2,
                                        screen.y() + (screen.height() - 300) / 2, 480, 300));
    // {time in ms, bar value}: one step every 70 ms from 1, full at 23 x 70 = 1610 ms.
    const std::pair<int, int> bar[] = {{0, 1}, {69, 1}, {70, 2}, {139, 2}, {140, 3}, {1609, 23}, {1610, 24}, {2499, 24}};
    // Times in the table must rise, as the Timeline only moves forward. Pairs sit on both sides of
    // a step: the value is 1 + at / 70 in whole numbers, capped at 24, so 1609 gives 1 + 22 = 23,
    // 1610 gives 24, and 2499 stays at 24.
    for (const auto& [at, value] : bar) {
        time.advance_to(at);
        EXPECT_EQ(splash->progress(), value) << "at " << at << " ms";
    }
    EXPECT_TRUE(splash->isVisible());
    EXPECT_FALSE(app.isVisible());
    time.advance_to(2500);
    EXPECT_EQ(app.splash(), nullptr);
    EXPECT_TRUE(app.isVisible());
    EXPECT_FALSE(app.has_agent()) << "no agent without --autostart";
    // Ten more seconds on the test's clock would run any start still scheduled, so a late one
    // would show here.
    time.advance(10000);
    EXPECT_FALSE(app.has_agent());
}

TEST_F(AgentWindow, AutostartStartsTheSavedAgentFourHundredMillisecondsAfterTheWindowShows) {
    const std::string url = env("ORVIK_TEST_BRIDGE_URL");
    const std::string token = env("ORVIK_TEST_BRIDGE_TOKEN");
    ASSERT_FALSE(url.empty());
    Json saved = agent::default_settings();
    saved["url"] = url;
    saved["token"] = token;
    saved["mt5_path"] = "C:\\MT5\\terminal64.exe";
    saved["autostart"] = true;
    // Saved before the app is built, so that the window finds address, token and terminal without
    // any typing.
    ASSERT_TRUE(agent::save_settings(agent::settings_path(), saved));

    Timeline time;
    auto options = sim_options();
    options.splash_ms = 2500;
    options.autostart = true;
    options.schedule = time.scheduler();
    AgentApp app(options);
    app.launch();
    time.advance_to(2500);
    ASSERT_TRUE(app.isVisible());
    EXPECT_TRUE(app.autostart_box()->isChecked());
    EXPECT_FALSE(app.has_agent());
    // The splash ends at 2500 and the start is due 400 ms later, so 2899 is the last millisecond
    // without an agent and 2900 the first with one.
    time.advance_to(2899);
    EXPECT_FALSE(app.has_agent());
    EXPECT_EQ(app.start_button()->text(), "Start agent");
    time.advance_to(2900);
    EXPECT_TRUE(app.has_agent());
    EXPECT_EQ(app.start_button()->text(), "Stop agent");
    EXPECT_EQ(app.status_text(), QString::fromUtf8("Connecting\u2026"));
    // With the saved address, token and terminal, and no click.
    ASSERT_TRUE(wait_until([&] { return app.dot_color() == QColor("#22c55e"); })) << app.status_text().toStdString();
    EXPECT_TRUE(app.log_text().contains(QString::fromUtf8("| INFO | starting agent \u2192 ") + QString::fromStdString(url)));
    EXPECT_EQ(app.path_entry()->text(), "C:\\MT5\\terminal64.exe");
    // The start button toggles, so a second scheduled start could show up as a stop. Running the
    // clock on rules that out.
    time.advance(10000);
    EXPECT_TRUE(app.has_agent()) << "started once, not toggled off again";
    app.start_button()->click();
    EXPECT_FALSE(app.has_agent());
}

// Auto-detect and the start-time search against an empty fake /proc and a fake Wine
// prefix, as the detection tests build them; `installed` is where a terminal goes.
struct FakeWine {
    FakeWine() {
        places.proc_root = tmp / "proc";
        places.wine_prefixes = {tmp / "prefix"};
        fs::create_directories(places.proc_root);
    }
    // Must stay the first member: `installed` is initialized from it, and members are initialized
    // in the order they are declared.
    test::TempDir tmp;
    agent::DetectionPlaces places;
    const fs::path installed = tmp / "prefix" / "drive_c" / "Program Files" / "MetaTrader 5" / "terminal64.exe";
};

TEST_F(AgentWindow, AutoDetectPutsTheFoundTerminalInTheEntryOrSaysNothingWasFound) {
    const FakeWine wine;
    const fs::path& installed = wine.installed;
    const QString not_found =
        QString::fromUtf8("No MetaTrader 5 found \u2014 open MT5 and log in, then press Auto-detect.");
    struct Case {
        const char* what;
        bool install;
        bool fails;
        QString status;  // empty: "Found MetaTrader 5: " and the path
        const char* logged;
    };
    const Case cases[] = {
        {"a terminal in the prefix", true, false, {}, "| INFO | auto-detected terminal: "},
        {"nothing installed", false, false, not_found, "| INFO | no MetaTrader 5 terminal found"},
        {"the search fails", false, true, not_found, "| INFO | detection error: no /proc here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves a terminal behind, and the second needs a prefix without one.
        fs::remove(installed);
        if (c.install) test::write_file(installed, "MZ");
        auto options = sim_options();
        // The search owns copies of the places and the flag, so it does not depend on the loop's
        // variables while it runs.
        options.detect = [places = wine.places, fails = c.fails]() -> std::string {
            if (fails) throw std::runtime_error("no /proc here");
            return agent::detect_primary(places);
        };
        AgentApp app(options);
        app.launch();
        ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));
        // A marker that no search can return, so the checks below can tell an overwritten entry
        // from an untouched one.
        app.path_entry()->setText("left from before");
        app.detect_button()->click();
        EXPECT_EQ(app.status_text(), QString::fromUtf8("Looking for MetaTrader 5\u2026"));
        EXPECT_TRUE(app.detect_button()->isEnabled()) << "usable while a search runs";
        ASSERT_TRUE(wait_until([&] { return !app.status_text().startsWith("Looking"); }));
        if (c.install) {
            EXPECT_EQ(app.status_text().toStdString(), "Found MetaTrader 5: " + installed.string());
            EXPECT_EQ(app.path_entry()->text().toStdString(), installed.string());
        } else {
            // A failed search shows the user the same status as an empty one; only the log line
            // tells the two apart.
            EXPECT_EQ(app.status_text(), c.status);
            EXPECT_EQ(app.path_entry()->text(), "left from before") << "nothing found changes no entry";
        }
        ASSERT_TRUE(wait_until([&] { return app.log_text().contains(c.logged); })) << app.log_text().toStdString();
        EXPECT_FALSE(app.has_agent()) << "Auto-detect starts nothing";
        EXPECT_FALSE(fs::exists(agent::settings_path())) << "nor saves";
    }
}

TEST_F(AgentWindow, StartWithAnEmptyTerminalEntrySearchesFirst) {
    const FakeWine wine;
    const fs::path& installed = wine.installed;
    // The order matters: the terminal file stays once written, so the round without one has to
    // come first.
    for (const bool install : {false, true}) {
        SCOPED_TRACE(install ? "a terminal in the prefix" : "nothing installed");
        if (install) test::write_file(installed, "MZ");
        auto options = sim_options();
        options.detect = [places = wine.places] { return agent::detect_primary(places); };
        AgentApp app(options);
        app.launch();
        ASSERT_TRUE(wait_until([&] { return app.isVisible(); }));
        app.url_entry()->setText("ws://127.0.0.1:9/bridge/ws");  // nothing listens there
        // Any non-blank token will do. With a blank one the start would end at the missing token
        // message and never reach the search.
        app.token_entry()->setText("t");
        app.path_entry()->clear();
        app.start_button()->click();
        EXPECT_FALSE(app.start_button()->isEnabled());
        EXPECT_EQ(app.status_text(), QString::fromUtf8("Detecting MetaTrader 5\u2026"));
        // The button is disabled for the length of the search, so its return marks the end in both
        // outcomes.
        ASSERT_TRUE(wait_until([&] { return app.start_button()->isEnabled(); }));
        if (install) {
            // An agent exists as soon as it is started, even though its address never answers;
            // has_agent() does not mean connected.
            EXPECT_TRUE(app.has_agent());
            EXPECT_EQ(app.path_entry()->text().toStdString(), installed.string());
            EXPECT_EQ(agent::load_settings(agent::settings_path())["mt5_path"], installed.string());
            app.start_button()->click();
        } else {
            EXPECT_FALSE(app.has_agent());
            EXPECT_EQ(app.status_text(),
                      QString::fromUtf8("MetaTrader 5 not found \u2014 open MT5 and press Auto-detect first."));
            EXPECT_EQ(app.start_button()->text(), "Start agent");
        }
    }
}

TEST(AgentSettings, FilesThatDoNotHoldSettingsLeaveTheDefaults) {
    const fs::path file = agent::settings_path();
    for (const char* content : {"", "not json", "[1,2]", "\"text\"", "{\"url\": \"\", \"token\": null}"}) {
        // Each round replaces the whole file. The first four contents are no JSON object at all;
        // the last is one, but its empty address and null token must not displace the defaults.
        std::ofstream(file, std::ios::trunc) << content;
        EXPECT_EQ(agent::load_settings(file), agent::default_settings()) << content;
    }
    fs::remove(file);
    EXPECT_EQ(agent::load_settings(file), agent::default_settings());
}

TEST(AgentSettings, NonAsciiTextIsWrittenEscaped) {
    const fs::path file = agent::settings_path();
    Json s = agent::default_settings();
    s["mt5_path"] = "C:\\Programme\\M\u00fcller\\terminal64.exe";
    ASSERT_TRUE(agent::save_settings(file, s));
    const std::string text = slurp(file);
    EXPECT_NE(text.find("M\\u00fcller"), std::string::npos) << text;
    EXPECT_EQ(agent::load_settings(file)["mt5_path"], s["mt5_path"]);
}

TEST(AgentSettings, AccountLine) {
    struct Case {
        Json account;
        std::string line;
    };
    // Rounding comes before grouping: 999.999 becomes 1,000.00, comma included. A missing server
    // or currency leaves its place empty, which gives the double spaces, while a missing or null
    // name ends the line at the last dot with no space after it.
    const Case cases[] = {
        {{{"login", 7}, {"server", "S"}, {"balance", 1234567.891}, {"currency", "EUR"}, {"name", "N"}},
         "Account 7 \u00b7 S \u00b7 1,234,567.89 EUR \u00b7 N"},
        {{{"login", 7}, {"balance", 999.999}}, "Account 7 \u00b7  \u00b7 1,000.00  \u00b7"},
        {{{"login", 7}, {"balance", -1500.5}, {"currency", "USD"}, {"name", nullptr}},
         "Account 7 \u00b7  \u00b7 -1,500.50 USD \u00b7"},
        {{{"login", 7}, {"balance", 0}, {"server", "X"}}, "Account 7 \u00b7 X \u00b7 0.00  \u00b7"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::account_line(c.account), c.line) << c.account.dump();
    // The balance is the one field tested as required: leaving it out or giving text throws
    // instead of printing a blank or zero.
    EXPECT_THROW(agent::account_line(Json{{"login", 7}}), std::exception);
    EXPECT_THROW(agent::account_line(Json{{"login", 7}, {"balance", "lots"}}), std::exception);
}

int main(int argc, char** argv) {
    // Qt needs its application object before the first widget is created, and this one outlives
    // all the tests.
    QApplication qt(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
