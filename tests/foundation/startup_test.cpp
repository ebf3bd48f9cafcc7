// Start-up, its four failures, the exit when the last window closes, and the dispatcher.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "client.hpp"
#include "headless.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"

namespace tolvane {
namespace {

using shell::headless::Driver;
using ::testing::ExitedWithCode;

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style re-runs the test binary for each death test. Each child then starts
        // clean, even though these tests start threads of their own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        shell::headless::set_options({});
    }
};

// Has pthread_create's signature and always refuses with EAGAIN. The expected report gives its OS
// number, 11, and its message text.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// Stands in for context creation and always throws, so the report for a failed context can be
// checked.
context::AppContext broken_context(context::PageFileTable) {
    throw std::runtime_error("window pattern does not compile");
}

TEST_F(Startup, ContextThreadThatCannotStart) {
    EXPECT_EXIT(
        {
            startup::spawn_thread = &refuse_thread;
            run_shell();
        },
        ExitedWithCode(101),
        "^unable to create thread with 8MiB stack: Resource temporarily unavailable \\(os error 11\\)");
}

// The regex requires the context thread's own report first, then the start-up report, separated by
// one line break.
TEST_F(Startup, ContextThatFailsToBuildReportsTwiceContextThreadFirst) {
    EXPECT_EXIT(
        {
            startup::make_context = &broken_context;
            run_shell();
        },
        ExitedWithCode(101),
        "thread 'tolvane-context' failed: window pattern does not compile\n"
        "the generated application context failed during creation");
}

// Failures of the shell seen through the headless backend: building it, opening the display,
// creating the picker window.
TEST_F(Startup, ShellFailuresEndWithTheirReports) {
    struct Case {
        const char* name;
        shell::headless::Options options;
        const char* report;
    };
    // Sized first and then assigned, because each case sets one option field after the aggregate
    // has been built.
    std::vector<Case> cases(3);
    cases[0] = {"shell build", {}, "^Tolvane could not open the connection picker: cannot listen on 127.0.0.1"};
    cases[0].options.fail_prepare = "cannot listen on 127.0.0.1";
    cases[1] = {"display", {}, "^Failed to setup app: cannot open display"};
    cases[1].options.fail_init = "cannot open display";
    cases[2] = {"picker window", {}, "^Failed to setup app: cannot create the window `main`"};
    cases[2].options.fail_create = {"main"};
    // Each case runs in its own child process, so a failure option never reaches the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                shell::headless::set_options(c.options);
                run_shell();
            },
            ExitedWithCode(101), c.report);
    }
}

// The picker page loads, then the user closes the only window.
TEST_F(Startup, ClosingTheLastWindowEndsWithZero) {
    EXPECT_EXIT(
        {
            std::thread user([] {
                // Runs beside run_shell and drives the headless windows the way a user would.
                auto& driver = Driver::current();
                // Exit codes 3 and 4 mark where the check failed. They differ from the expected 0,
                // so such a failure also fails the test.
                if (!driver.wait_for([&] { return !driver.labels().empty(); })) std::_Exit(3);
                auto picker = driver.window("main");
                if (!picker || picker->url != "http://app.tolvane.internal/index.html") std::_Exit(4);
                // Closing the only window must end run_shell with status 0 and no output.
                driver.close("main");
            });
            user.detach();
            run_shell();
        },
        ExitedWithCode(0), "");
}

TEST_F(Startup, PickerWindowIsCreatedFromTheDefinition) {
    EXPECT_EXIT(
        {
            std::thread check([] {
                auto& driver = Driver::current();
                if (!driver.wait_for([&] { return driver.window("main").has_value(); })) std::_Exit(3);
                auto w = *driver.window("main");
                const auto& d = w.params.definition;
                bool ok = d.center && d.width == 1060 && d.height == 700 && d.min_width == 720 &&
                          d.min_height == 560 && w.params.shell_page && !d.incognito &&
                          w.params.start_url == "http://app.tolvane.internal/index.html" &&
                          w.params.top_level_origin == "http://app.tolvane.internal" &&
                          w.params.init_script.find("__TOLVANE__") != std::string::npos;
                // _Exit ends the child from this thread without waiting for the loop, so the exit
                // code alone carries the result.
                std::_Exit(ok ? 0 : 5);
            });
            check.detach();
            run_shell();
        },
        ExitedWithCode(0), "");
}

// A failure raised inside a hook while the loop runs ends the process like a start-up failure.
TEST_F(Startup, FailureInsideAHookEndsWithTheStartUpCode) {
    EXPECT_EXIT(
        {
            auto plugin = shell::PluginBuilder("breaks")
                              .on_navigation([](const shell::WebView&, const url::Url&) -> bool {
                                  throw std::runtime_error("navigation hook broke");
                              })
                              .build();
            shell::Builder builder;
            builder.plugin(std::move(*plugin));
            auto app = std::move(builder).build(
                context::build_app_context(context::generated::page_file_table()));
            std::move(*app).run([](const shell::App&, shell::RunEvent) {});
        },
        ExitedWithCode(101), "navigation hook broke");
}

// Builds a call with the given name, no second field, empty JSON arguments and a reply that only
// raises the flag. The flag is shared so it outlives the call if a task answers later on another
// thread.
shell::CommandCall call_named(std::string name, std::shared_ptr<std::atomic<bool>> answered) {
    return shell::CommandCall{std::move(name), std::nullopt, nlohmann::json::object(),
                              shell::Reply([answered](bool, nlohmann::json) { *answered = true; }),
                              {}};
}

TEST(Dispatcher, RoutesOnlyTheExactName) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The exact name is handled at once; the task answers later, off the calling thread.
    EXPECT_TRUE(dispatch_command(call_named("connect_server", answered)));
    // Polls every millisecond for up to five seconds, because the reply arrives from another
    // thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*answered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(*answered);

    // The near misses differ only in case, surrounding spaces, separator, a dropped letter, or
    // being empty. Each must be refused.
    for (const char* name : {"Connect_server", "CONNECT_SERVER", "connect_server ", " connect_server",
                             "connect-server", "connect_serve", ""}) {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        EXPECT_FALSE(dispatch_command(call_named(name, flag))) << name;
        // The 20 ms pause gives any wrongly started task a chance to answer before the flag is
        // read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(*flag) << "no task may answer " << name;
    }
}

}  // namespace
}  // namespace tolvane
