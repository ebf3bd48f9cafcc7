// The dispatcher routes only the exact command name, and hands the call to a task.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "client.hpp"

namespace tolvane {
namespace {

TEST(DispatchCommand, OnlyTheExactNameStartsATask) {
    for (const char* name : {"Connect_server", "CONNECT_SERVER", "connect_server ", " connect_server",
                             "connect_server\n", "connect-server", "connect_serve", "connect_server_", ""}) {
        SCOPED_TRACE(name);
        auto answers = std::make_shared<int>(0);
        shell::CommandCall call{name, std::nullopt, nlohmann::json::object(),
                                shell::Reply([answers](bool, nlohmann::json) { ++*answers; }), {}};
        EXPECT_FALSE(dispatch_command(std::move(call)));
        // Released on return, unanswered: no task holds the call.
        EXPECT_EQ(answers.use_count(), 1);
        EXPECT_EQ(*answers, 0);
    }

    // The exact name: handled at once, answered later by the task (here with the bridge's text,
    // as the call has no window).
    auto promise = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
    auto future = promise->get_future();
    shell::CommandCall call{"connect_server", std::nullopt, nlohmann::json::object(),
                            shell::Reply([promise](bool ok, nlohmann::json payload) {
                                promise->set_value({ok, std::move(payload)});
                            }),
                            {}};
    const auto expected = call.calling_window().error();
    EXPECT_TRUE(dispatch_command(std::move(call)));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [ok, payload] = future.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(payload, expected);
}

}  // namespace
}  // namespace tolvane
