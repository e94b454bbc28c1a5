// Saving settings into a running engine: the file is written first, and the answer says
// whether the engine runs the new settings yet. A save that the engine cannot take up in
// time (a tick stuck in a slow terminal call) or at all (the engine is stopping, the
// executor cannot be built) says so instead of claiming success, and a late reload still
// runs in its turn.
#include "engine/settings_save.h"
#include "tests/engine/engine_fixture.h"

#include <gtest/gtest.h>

namespace orvik::test {
namespace {

using engine::SettingsNotApplied;
using engine::SettingsSave;

class SettingsSaveTest : public EngineTest {
protected:
    // What the save throws, or "" when it returns.
    std::string save(const SettingsSave& saver, const Json& changes) {
        try {
            saver.save(changes);
            return "";
        } catch (const SettingsNotApplied& e) {
            return std::string("not applied: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }
    config::AppConfig on_file() const { return config::load_config(file); }

    fs::path file = dir / "settings.json";
};

TEST_F(SettingsSaveTest, AnAppliedSaveReturnsOnceTheEngineRunsTheSettingsOnFile) {
    auto& e = make_engine();
    SettingsSave saver(std::shared_ptr<Engine>(engine.get(), [](Engine*) {}), file);
    EXPECT_EQ(save(saver, Json{{"magic_number", 5151}}), "");
    EXPECT_EQ(e.config()->magic_number, 5151);
    EXPECT_EQ(on_file(), *e.config());
}

TEST_F(SettingsSaveTest, ASaveBehindAStuckTickIsReportedNotAppliedAndTakesEffectWhenTheTickEnds) {
    probe->hold();
    auto& e = make_engine();
    ASSERT_TRUE(probe->wait_until_held());
    SettingsSave saver(std::shared_ptr<Engine>(engine.get(), [](Engine*) {}), file, 50ms);
    const auto running = e.config()->magic_number;

    EXPECT_EQ(save(saver, Json{{"magic_number", 6161}}), "not applied: " + std::string(engine::SETTINGS_PENDING));
    EXPECT_EQ(on_file().magic_number, 6161) << "the file holds the saved settings";
    EXPECT_EQ(e.config()->magic_number, running) << "the engine has not taken them up";
    // A second save while the first waits builds on the first, not on what the engine runs.
    EXPECT_EQ(save(saver, Json{{"lot_size", 0.07}}), "not applied: " + std::string(engine::SETTINGS_PENDING));
    EXPECT_EQ(on_file().magic_number, 6161);
    EXPECT_EQ(on_file().lot_size, 0.07);
    EXPECT_EQ(e.queued_commands(), 2u);

    probe->release();
    ASSERT_TRUE(eventually([&] { return e.queued_commands() == 0u && e.config()->lot_size == 0.07; }));
    EXPECT_EQ(*e.config(), on_file()) << "the engine ends on the settings on file";
}

TEST_F(SettingsSaveTest, ASaveTheEngineCannotTakeUpSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(Engine&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        {"engine stopping", [](Engine& e) { e.stop(); },
         "not applied: " + std::string(engine::SETTINGS_NOT_APPLIED_STOPPING)},
        {"executor cannot be built",
         [this](Engine&) {
             write_file(dir / "not-a-folder", "x");
             db_path = dir / "not-a-folder" / "trades.db";
         },
         "not applied: " + std::string(engine::SETTINGS_NOT_APPLIED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        db_path = dir / "trades.db";
        auto& e = make_engine();
        SettingsSave saver(std::shared_ptr<Engine>(engine.get(), [](Engine*) {}), file);
        const auto before = e.current();
        c.arrange(e);
        const std::string said = save(saver, Json{{"magic_number", 7171}});
        EXPECT_EQ(said.rfind(c.expected, 0), 0u) << said;
        EXPECT_EQ(on_file().magic_number, 7171);
        EXPECT_EQ(e.current().executor, before.executor);
        engine.reset();
    }
}

TEST_F(SettingsSaveTest, ASymbolTheTerminalDoesNotOfferWritesNothingUnlessTheEngineCannotAskInTime) {
    use_terminal();
    auto& e = make_engine();
    SettingsSave saver(std::shared_ptr<Engine>(engine.get(), [](Engine*) {}), file, 200ms);
    EXPECT_EQ(save(saver, Json{{"symbol", "NOSUCHSYMBOL"}}), "failed: NOSUCHSYMBOL is not offered by OrvikSim-Demo");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(e.config()->symbol, "Crash 500 Index");
    EXPECT_EQ(save(saver, Json{{"symbol", "EURUSD"}}), "");
    EXPECT_EQ(on_file().symbol, "EURUSD");

    // Behind a tick stuck in a slow terminal call the question cannot be put: the save
    // goes ahead and says it is not applied yet; Start asks again before trading.
    probe->hold();
    ASSERT_TRUE(probe->wait_until_held());
    EXPECT_EQ(save(saver, Json{{"symbol", "NOSUCHSYMBOL"}}), "not applied: " + std::string(engine::SETTINGS_PENDING));
    EXPECT_EQ(on_file().symbol, "NOSUCHSYMBOL");
    EXPECT_TRUE(web_log.contains("warning symbol NOSUCHSYMBOL saved unchecked: the bot did not get to it in time"))
        << testing::PrintToString(web_log.lines());
    EXPECT_EQ(e.queued_commands(), 1u) << "the question was taken back; only the reload waits";
    probe->release();
}

TEST_F(SettingsSaveTest, SettingsThatCannotBeBuiltWriteNothingAndReachNoEngine) {
    auto& e = make_engine();
    SettingsSave saver(std::shared_ptr<Engine>(engine.get(), [](Engine*) {}), file);
    const std::string said = save(saver, Json{{"lot_size", "lots"}});
    EXPECT_EQ(said.rfind("failed: ", 0), 0u) << said;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(e.queued_commands(), 0u);
}

}  // namespace
}  // namespace orvik::test
