// The desktop agent's real window under a virtual X display, against a running bot's
// bridge endpoint (ORVIK_TEST_BRIDGE_URL, ORVIK_TEST_BRIDGE_TOKEN) with the simulated
// terminal behind the agent. Buttons are pressed through the widgets themselves.
#include "agent/agent_app.h"
#include "agent/agent_settings.h"
#include "platform/secret_box.h"
#include "terminal/sim_terminal.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace orvik;
using agent::AgentApp;
using terminal::Json;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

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
    while (!ok()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

agent::AgentAppOptions sim_options() {
    agent::AgentAppOptions o;
    o.assets = fs::path(env("ORVIK_TEST_ASSETS"));
    o.program = "/opt/Orvik Agent/bin/Orvik_Bridge_Agent";
    o.splash_ms = 300;
    // Attached as a terminal the user has logged in to.
    auto sim = std::make_shared<terminal::SimTerminal>();
    sim->initialize({});
    o.terminal = [sim] { return sim; };
    return o;
}

class AgentWindow : public ::testing::Test {
protected:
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
    ASSERT_TRUE(wait_until([&] { return app.dot_color() == QColor("#22c55e"); })) << app.status_text().toStdString();
    EXPECT_EQ(app.status_text(), QString::fromUtf8("Connected \u2014 trading through your MetaTrader 5"));
    ASSERT_TRUE(wait_until([&] { return app.account_text().startsWith("Account "); }));
    EXPECT_EQ(app.account_text().toStdString(),
              "Account 51234567 \u00b7 OrvikSim-Demo \u00b7 10,000.00 USD \u00b7 Simulated Account");
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("authenticated with server"); }));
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
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    Json stored = Json::parse(text);
    ASSERT_TRUE(stored["token"].is_string());
    EXPECT_TRUE(platform::is_protected(stored["token"].get<std::string>()));
    EXPECT_EQ(platform::unprotect_secret(stored["token"].get<std::string>()), token);
    std::vector<std::string> keys;
    for (auto& [k, v] : stored.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "token", "mt5_path", "autostart", "theme"}));
    EXPECT_EQ(stored["url"], url);
    EXPECT_EQ(text.find("\n  \"url\": "), 1u) << "two-space indent";
    // And reads back as the clear token.
    EXPECT_EQ(agent::load_settings(agent::settings_path())["token"], token);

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
    EXPECT_NE(desktop.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nExec=\"/opt/Orvik Agent/bin/Orvik_Bridge_Agent\" --autostart\n"), std::string::npos)
        << desktop;
    EXPECT_EQ(agent::load_settings(agent::settings_path())["autostart"], true);
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("start with Windows enabled"); }));

    app.autostart_box()->click();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(agent::load_settings(agent::settings_path())["autostart"], false);
    ASSERT_TRUE(wait_until([&] { return app.log_text().contains("start with Windows disabled"); }));
}

TEST(AgentSettings, FilesThatDoNotHoldSettingsLeaveTheDefaults) {
    const fs::path file = agent::settings_path();
    for (const char* content : {"", "not json", "[1,2]", "\"text\"", "{\"url\": \"\", \"token\": null}"}) {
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
    const Case cases[] = {
        {{{"login", 7}, {"server", "S"}, {"balance", 1234567.891}, {"currency", "EUR"}, {"name", "N"}},
         "Account 7 \u00b7 S \u00b7 1,234,567.89 EUR \u00b7 N"},
        {{{"login", 7}, {"balance", 999.999}}, "Account 7 \u00b7  \u00b7 1,000.00  \u00b7"},
        {{{"login", 7}, {"balance", -1500.5}, {"currency", "USD"}, {"name", nullptr}},
         "Account 7 \u00b7  \u00b7 -1,500.50 USD \u00b7"},
        {{{"login", 7}, {"balance", 0}, {"server", "X"}}, "Account 7 \u00b7 X \u00b7 0.00  \u00b7"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::account_line(c.account), c.line) << c.account.dump();
    EXPECT_THROW(agent::account_line(Json{{"login", 7}}), std::exception);
    EXPECT_THROW(agent::account_line(Json{{"login", 7}, {"balance", "lots"}}), std::exception);
}

int main(int argc, char** argv) {
    QApplication qt(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
