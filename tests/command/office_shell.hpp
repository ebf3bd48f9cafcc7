// A running shell on the headless backend, assembled as the program assembles it: the real
// generated context, the `connection-picker` plugin and the real dispatcher. The event loop runs
// on its own thread, which is the main thread; the test plays user, pages and engine through the
// headless driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connect_server.hpp"
#include "headless.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane::testing {

using Answer = std::pair<bool, nlohmann::json>;  // (resolved, payload)

inline constexpr std::string_view PICKER_PAGE = "http://app.tolvane.internal/index.html";

// Polls from the test thread until the condition holds; the driver's calls may not run inside
// one of its own main-thread predicates.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class OfficeShell : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds and starts the shell; SetUp starts one with default options.
    void start(shell::headless::Options options);
    // Closes every window that is left and waits for the loop to end; returns its exit code.
    int stop();

    shell::headless::Driver& driver() { return *driver_; }
    const shell::App& app() { return *app_; }

    // The picker page calls `connect_server` over the message road.
    std::future<Answer> invoke(const std::string& kind, const std::string& origin);
    std::future<Answer> invoke_args(nlohmann::json args);
    // A call handed straight to the dispatcher, with its reply read directly.
    std::future<Answer> call_directly(std::optional<shell::WebviewWindow> caller, nlohmann::json args);

    // The record of the live window with this label, once there is one.
    shell::headless::WindowRecord await_window(const std::string& label);
    bool is_live(const std::string& label);
    // How many times the disconnected script ran in the picker page.
    int disconnected_events();

    // The answer, or a failed test after a few seconds.
    static Answer answer(std::future<Answer>& future,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

    std::optional<int> exit_code_;

private:
    std::thread loop_;
    std::optional<shell::App> app_;
    shell::headless::Driver* driver_ = nullptr;
};

// Watches the command pass its stages, and can act on its worker there while it waits.
class StageGate {
public:
    using Stage = command_seams::Stage;
    StageGate();
    ~StageGate();
    StageGate(const StageGate&) = delete;
    StageGate& operator=(const StageGate&) = delete;

    // Runs `action` on the command's worker each time a command reaches the stage.
    void on(Stage stage, std::function<void()> action);
    // Waits until a command has passed the stage.
    bool passed(Stage stage, std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::testing
