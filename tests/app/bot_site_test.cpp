// The site as the program wires it: one set of parts per site, and every route and
// executor of the site on that one set. The agent is the npm `ws` client on the site's
// real /bridge/ws over loopback; what it says must show in the health route, the owner's
// overview and the customer registry, and the executors' remote terminal must call it.
#include "app/bot_site.h"

#include "config/app_config.h"
#include "config/secrets.h"
#include "execution/trade_executor.h"
#include "tests/dashboard/dashboard_api_fixture.h"
#include "tests/support/wait.h"
#include "tests/support/ws_agent.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

using namespace orvik;
using orvik::test::RawResponse;
using json = http::ordered_json;

namespace {

constexpr const char* TOKEN = "site-bridge-token";

class BotSiteTest : public test::DashboardApi {
protected:
    void SetUp() override {
        DashboardApi::SetUp();
        if (!test::WsAgent::available()) GTEST_SKIP() << "node and the npm ws package are needed (npm ci)";
    }
    test::ScopedEnv token_env_{config::ENV_BRIDGE_TOKEN, TOKEN};
};

TEST_F(BotSiteTest, TheAgentOnTheSitesEndpointIsTheOneHealthThePanelTheRegistryAndTheExecutorsSee) {
    ASSERT_EQ(parts().credentials.set_password("owner", "owner-password"), "");
    start();
    test::WsAgent agent(port());
    auto answer = agent.authenticate(TOKEN);
    ASSERT_TRUE(answer && (*answer)["type"] == "auth_ok") << (answer ? answer->dump() : "no answer");
    ASSERT_TRUE(test::wait_until([&] { return parts().bridge.connected(); }));

    agent.send(json{{"type", "telemetry"},
                    {"data", {{"account", {{"login", 4242}, {"server", "Demo-Server"}, {"balance", 1000.5}}}}}});
    // The site's registrar enters the account in the site's registry.
    ASSERT_TRUE(test::wait_until([&] { return parts().registry.get_user_by_account("4242").has_value(); }));

    json health = get_json("/api/health");
    EXPECT_EQ(health["bridge"]["connected"], true);
    EXPECT_EQ(health["bridge"]["login"], 4242);

    RawResponse in = post("/api/control/login", R"({"username":"owner","password":"owner-password"})");
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string set = in.header("Set-Cookie").value_or("");
    json overview = body_of(get("/api/control/overview", {"Cookie: " + set.substr(0, set.find(';'))}));
    EXPECT_EQ(overview["bridge"]["connected"], true);
    EXPECT_EQ(overview["bridge"]["server"], "Demo-Server");
    EXPECT_EQ(overview["store"]["total_users"], 1);

    // An executor of the program's factory that is told to use the bridge asks this agent.
    std::mutex mutex;
    std::set<std::string> methods;
    agent.serve([&](const json& request) -> json {
        std::lock_guard lock(mutex);
        methods.insert(request.value("method", ""));
        return json{{"id", request["id"]}, {"result", false}};
    });
    config::AppConfig cfg = config::load_config();
    cfg.mt5_bridge.enabled = true;
    auto executor = app::executor_factory(parts().bridge)(cfg);
    EXPECT_FALSE(executor->client().connect());  // the agent's terminal refused to start
    std::lock_guard lock(mutex);
    EXPECT_TRUE(methods.count("mt5.initialize")) << methods.size();
}

}  // namespace
