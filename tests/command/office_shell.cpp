/*
 * Runs the real application on the headless backend for the command tests. start builds it with
 * the picker plugin and the real dispatcher, runs its event loop on a thread of its own and waits
 * for the picker page; stop closes every live window so the loop ends. The other helpers send
 * calls to connect_server and read window records through the driver. StageGate puts a hook into
 * command_seams::at_stage that runs a chosen action at a stage and counts the passes; the hook
 * holds the counts and actions by shared pointer.
 */
#include "office_shell.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "address_rules.hpp"
#include "client.hpp"
#include "office_window.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"

namespace tolvane::testing {

// start clears the exit code and takes the driver afresh, so a test needing other options can call
// stop and then start again.
void OfficeShell::SetUp() { start({}); }

void OfficeShell::TearDown() {
    stop();
    // Tests may shorten the seam's load timeout; restoring it here keeps that change out of the
    // next test.
    command_seams::office_load_timeout = OFFICE_LOAD_TIMEOUT;
}

void OfficeShell::start(shell::headless::Options options) {
    shell::headless::set_options(std::move(options));

    // The plugin's navigation rule decides from the webview's label and the target URL.
    auto plugin = shell::PluginBuilder(std::string(PLUGIN_NAME))
                      .on_navigation([](const shell::WebView& webview, const url::Url& target) {
                          return picker_navigation_rule(webview.label(), target);
                      })
                      .build();
    // An ASSERT returns from start only; gtest then skips the test body because SetUp failed
    // fatally.
    ASSERT_TRUE(plugin);
    shell::Builder builder;
    builder.plugin(std::move(*plugin)).invoke_handler(&dispatch_command);
    auto built = std::move(builder).build(context::build_app_context(context::generated::page_file_table()));
    ASSERT_TRUE(built) << built.error().message;
    // Assigned before *built is moved into the loop thread below; reversing the two would leave
    // app_ with the moved-from value.
    app_ = *built;

    // Cleared so a code left from an earlier run is not read as this one's; the loop thread writes
    // it when run_return comes back.
    exit_code_.reset();
    loop_ = std::thread([this, app = std::move(*built)]() mutable {
        exit_code_ = std::move(app).run_return([](const shell::App&, shell::RunEvent) {});
    });
    // Every helper below dereferences driver_, so none may be called before start.
    driver_ = &shell::headless::Driver::current();
    // Startup counts as finished only once the window labelled main shows the picker page; invoke
    // sends its calls to that window.
    ASSERT_TRUE(eventually([&] {
        auto picker = driver_->window("main");
        return picker && picker->url == PICKER_PAGE;
    })) << "the picker page never loaded";
}

int OfficeShell::stop() {
    // A second stop skips to the reset and returns the exit code it already holds.
    if (loop_.joinable()) {
        try {
            // Closing every live window lets the loop end so join can return. A driver call that
            // throws is taken as the loop having ended already.
            for (const auto& label : driver_->labels())
                if (is_live(label)) driver_->close(label);
        } catch (const std::exception&) {
            // The loop has ended already.
        }
        loop_.join();
    }
    app_.reset();
    // -1 when the loop never stored an exit code.
    return exit_code_.value_or(-1);
}

std::future<Answer> OfficeShell::invoke(const std::string& kind, const std::string& origin) {
    return invoke_args({{"kind", kind}, {"origin", origin}});
}

std::future<Answer> OfficeShell::invoke_args(nlohmann::json args) {
    return driver_->invoke("main", "connect_server", std::move(args));
}

std::future<Answer> OfficeShell::call_directly(std::optional<shell::WebviewWindow> caller,
                                               nlohmann::json args) {
    // Shared so the reply still owns the promise when the task answers after this method has
    // returned.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::CommandCall call{"connect_server", std::move(caller), std::move(args),
                            shell::Reply([promise](bool ok, nlohmann::json payload) {
                                promise->set_value({ok, std::move(payload)});
                            }),
                            {}};
    // dispatch_command answers true for the exact command name; the EXPECT records a failure if
    // the call was not taken.
    EXPECT_TRUE(dispatch_command(std::move(call)));
    return future;
}

shell::headless::WindowRecord OfficeShell::await_window(const std::string& label) {
    std::optional<shell::headless::WindowRecord> record;
    // Waits for a record that exists and is not marked destroyed; a destroyed window with this
    // label keeps the poll going.
    if (!eventually([&] { return (record = driver_->window(label)) && !record->destroyed; })) {
        ADD_FAILURE() << "no window `" << label << "`";
        return {};
    }
    return *record;
}

bool OfficeShell::is_live(const std::string& label) {
    auto labels = driver_->labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

int OfficeShell::disconnected_events() {
    auto picker = driver_->window("main");
    if (!picker) return 0;
    // Counts exact matches of the script among everything evaluated in the picker window; 0 while
    // that window has no record.
    return static_cast<int>(std::count(picker->evals.begin(), picker->evals.end(), DISCONNECTED_SCRIPT));
}

Answer OfficeShell::answer(std::future<Answer>& future, std::chrono::milliseconds timeout) {
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "the command did not answer";
        // The placeholder lets the caller's checks go on after the recorded failure.
        return {false, "<no answer>"};
    }
    return future.get();
}

// --- StageGate ---------------------------------------------------------------------------------

struct StageGate::State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<Stage, int> passes;
    std::map<Stage, std::function<void()>> actions;
};

StageGate::StageGate() : state_(std::make_shared<State>()) {
    // Runs on the command's worker at each stage. The action is copied out under the lock and run
    // without it, so the action may itself call on or passed. The pass is counted only after the
    // action returns, so passed wakes only once the action is done.
    command_seams::at_stage = [state = state_](Stage stage) {
        std::function<void()> action;
        {
            std::lock_guard guard(state->lock);
            if (auto it = state->actions.find(stage); it != state->actions.end()) action = it->second;
        }
        if (action) action();
        {
            std::lock_guard guard(state->lock);
            state->passes[stage]++;
        }
        state->changed.notify_all();
    };
}

// Unhooks so later commands no longer reach this gate's state.
StageGate::~StageGate() { command_seams::at_stage = nullptr; }

void StageGate::on(Stage stage, std::function<void()> action) {
    std::lock_guard guard(state_->lock);
    state_->actions[stage] = std::move(action);
}

bool StageGate::passed(Stage stage, std::chrono::milliseconds timeout) {
    std::unique_lock guard(state_->lock);
    // True as soon as one pass of the stage is counted, false at the timeout. operator[] adds a
    // zero count for a stage not seen yet, which the predicate treats as not passed.
    return state_->changed.wait_for(guard, timeout, [&] { return state_->passes[stage] > 0; });
}

}  // namespace tolvane::testing
