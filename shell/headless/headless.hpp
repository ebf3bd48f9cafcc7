// The headless backend: windows and web views in memory, a real main-thread event loop, and a
// driver through which tests play the part of the user, the pages and the web engine.
// Deterministic: nothing happens unless the loop runs a posted task.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/shell/backend.hpp"

namespace tolvane::shell::headless {

// Set before the shell is built; read by the backend it makes.
struct Options {
    std::optional<std::string> fail_prepare;  // the loopback server cannot start
    std::optional<std::string> fail_init;     // the display cannot be opened
    std::set<std::string> fail_create;        // labels whose window cannot be created
    bool finish_external_loads = false;       // external pages finish loading by themselves
    std::optional<std::string> downloads_dir;
    std::optional<std::string> local_data_dir;
    std::pair<int, int> icon_metric{32, 32};
    std::optional<context::Icon> icon_resource;  // at its own size; scaled on load
};
void set_options(Options options);
Options options();

struct WindowRecord {
    backend::WindowParams params;
    std::string url;  // current address
    bool visible = false;
    int show_calls = 0;
    int focus_calls = 0;
    bool destroyed = false;
    std::vector<std::string> evals;
    // "show", "focus" and "destroy" requests in the order the main thread carried them out.
    std::vector<std::string> requests;
};

// The live backend, reached from the test thread. Every call runs on the main thread and
// waits for it, so the test sees a consistent state.
class Driver {
public:
    // The driver of the backend made last; waits until its loop runs.
    static Driver& current(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Runs `fn` on the main thread and returns its result.
    template <class F>
    auto on_main(F fn) -> decltype(fn());

    std::optional<WindowRecord> window(const std::string& label);
    std::vector<std::string> labels();

    // The page or the user starts a navigation; true when it went ahead.
    bool navigate(const std::string& label, const std::string& url);
    // The web engine reports a finished load at an address (not a navigation).
    void finish_load(const std::string& label, const std::string& url);
    void start_load(const std::string& label, const std::string& url);
    // The web engine reports a top-level navigation that reached no page, then its finished
    // load at the failed address (where it shows its error page).
    void fail_load(const std::string& label, const std::string& url);
    NewWindowAnswer request_new_window(const std::string& label, const std::string& url);
    bool request_download(const std::string& label, const std::string& url, const std::string& dest);
    void finish_download(const std::string& label, const std::string& url,
                         std::optional<std::string> path, bool success);
    void window_event(const std::string& label, WindowEventKind kind);
    // The user closes the window.
    void close(const std::string& label);
    // A page calls a command over the message road; the future holds (ok, payload).
    std::future<std::pair<bool, nlohmann::json>> invoke(const std::string& label,
                                                        const std::string& command,
                                                        nlohmann::json args,
                                                        std::optional<std::string> key = {});
    // A request arriving at the loopback server.
    backend::HttpResponse http(backend::HttpRequest request);
    // The key the shell injected into a window's pages.
    std::string injected_key(const std::string& label);
    // Makes later posts fail, as after the end of the loop.
    void refuse_posts();

    // Waits until `predicate` holds; it runs on the calling thread and may use the driver.
    bool wait_for(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

    class Impl;
    explicit Driver(Impl& impl) : impl_(impl) {}

private:
    bool post(std::function<void()> fn);
    Impl& impl_;
};

template <class F>
auto Driver::on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable {
        // A failure goes back to the test thread rather than ending the loop.
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future.get();
}

}  // namespace tolvane::shell::headless
