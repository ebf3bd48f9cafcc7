/*
 * Implements the headless backend: run() drains a mutex-guarded task queue on the calling thread,
 * windows write what they are asked to do into per-label records instead of drawing, and Driver
 * calls act as user and engine by posting tasks to that queue. Each backend copies the global
 * options when it is made. g_current points at the backend whose loop is running, so
 * Driver::current can find it. Driver calls go through on_main, which posts and then blocks on a
 * future, so they must be made from a thread other than the main thread. An invoke stores a
 * promise under a message id, and the reply script that the core later evaluates fulfils it.
 */
#include "headless.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tolvane/shell/icon_source.hpp"

namespace tolvane::shell::headless {

namespace {
// g_lock guards both g_options and g_current, and g_current_changed is waited on under it.
std::mutex g_lock;
Options g_options;
// Set by run once its first task is queued, and cleared when that loop ends or that backend is
// destroyed.
Driver::Impl* g_current = nullptr;
std::condition_variable g_current_changed;
}  // namespace

void set_options(Options o) {
    std::lock_guard guard(g_lock);
    g_options = std::move(o);
}

Options options() {
    std::lock_guard guard(g_lock);
    return g_options;
}

class HeadlessWindow;

class Driver::Impl final : public backend::Backend {
public:
    // Options are copied here, so set_options after the backend exists does not change it.
    Impl() : options_(headless::options()), driver_(*this) {}
    ~Impl() override {
        std::lock_guard guard(g_lock);
        // Cleared only if it still points here, so another backend's running loop stays published.
        if (g_current == this) g_current = nullptr;
    }

    backend::Result<void> prepare(backend::LoopbackHandler& loopback) override {
        if (options_.fail_prepare) return unexpected(backend::Error{*options_.fail_prepare});
        loopback_ = &loopback;
        return {};
    }

    backend::Result<void> init() override {
        if (options_.fail_init) return unexpected(backend::Error{*options_.fail_init});
        return {};
    }

    backend::Result<std::unique_ptr<backend::NativeWindow>> create_window(
        const backend::WindowParams& params, backend::WebViewEvents& events) override;

    int run(std::function<void()> on_started) override {
        main_thread_ = std::this_thread::get_id();
        // on_started is queued before g_current is published, so it runs before any Driver task.
        post(std::move(on_started));
        {
            std::lock_guard guard(g_lock);
            g_current = this;
        }
        g_current_changed.notify_all();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock guard(queue_lock_);
                // quit_ is checked before the queue, so tasks still queued when quit is called are
                // dropped, not run.
                queue_ready_.wait(guard, [&] { return quit_ || !queue_.empty(); });
                if (quit_) break;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // The task runs outside the lock, so it may post more tasks or call quit.
            task();
        }
        {
            std::lock_guard guard(queue_lock_);
            // After this, post and post_for_driver return false.
            ended_ = true;
            queue_.clear();
        }
        {
            std::lock_guard guard(g_lock);
            if (g_current == this) g_current = nullptr;
        }
        return exit_code_;
    }

    void quit(int exit_code) override {
        std::lock_guard guard(queue_lock_);
        // Only the first quit sets the exit code; later calls are ignored.
        if (quit_) return;
        quit_ = true;
        exit_code_ = exit_code;
        queue_ready_.notify_all();
    }

    bool post(std::function<void()> fn) override {
        std::lock_guard guard(queue_lock_);
        // Refused after the loop ends, after quit, or once refuse_posts has set refusing_.
        if (ended_ || quit_ || refusing_) return false;
        queue_.push_back(std::move(fn));
        queue_ready_.notify_all();
        return true;
    }

    // The driver's own road to the main thread, open while the loop runs.
    bool post_for_driver(std::function<void()> fn) {
        std::lock_guard guard(queue_lock_);
        if (ended_ || quit_) return false;
        queue_.push_back(std::move(fn));
        queue_ready_.notify_all();
        return true;
    }

    std::optional<std::string> downloads_dir() override { return options_.downloads_dir; }
    std::optional<std::string> local_data_dir() override { return options_.local_data_dir; }

    Driver& driver() { return driver_; }
    Options options_;
    // Pending invoke replies by message id; deliver_reply fulfils and erases them.
    std::map<std::uint64_t, std::shared_ptr<std::promise<std::pair<bool, nlohmann::json>>>> replies_;
    backend::LoopbackHandler* loopback_ = nullptr;
    // Windows not yet destroyed; records_ keeps every label's record after destruction.
    std::map<std::string, HeadlessWindow*> live_;  // main thread
    std::map<std::string, WindowRecord> records_;  // main thread; kept after destruction
    bool refusing_ = false;

private:
    Driver driver_;
    std::mutex queue_lock_;
    std::condition_variable queue_ready_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    bool ended_ = false;
    int exit_code_ = 0;
    std::thread::id main_thread_;
};

class HeadlessWindow final : public backend::NativeWindow {
public:
    HeadlessWindow(Driver::Impl& backend, const backend::WindowParams& params,
                   backend::WebViewEvents& events)
        : backend_(backend), label_(params.definition.label), events_(events) {}

    // Erases only if the entry is still this window, so a newer window with the same label keeps
    // its entry.
    ~HeadlessWindow() override {
        if (auto it = backend_.live_.find(label_); it != backend_.live_.end() && it->second == this)
            backend_.live_.erase(it);
    }

    // operator[] creates an empty record if the label has none.
    WindowRecord& record() { return backend_.records_[label_]; }
    backend::WebViewEvents& events() { return events_; }

    void show() override {
        record().requests.emplace_back("show");
        record().show_calls++;
        record().visible = true;
    }
    void focus() override {
        record().requests.emplace_back("focus");
        record().focus_calls++;
    }
    // Each call is logged, but only the first marks the record, leaves live_ and reports
    // Destroyed.
    void destroy() override {
        record().requests.emplace_back("destroy");
        if (destroyed_) return;
        destroyed_ = true;
        record().destroyed = true;
        backend_.live_.erase(label_);
        events_.window_event(WindowEventKind::Destroyed);
    }
    backend::Result<void> eval(std::string_view script) override {
        if (destroyed_) return unexpected(backend::Error{"the web view is gone"});
        record().evals.emplace_back(script);
        deliver_reply(script);
        return {};
    }

    // The bridge answers a page by evaluating a call of its reply function.
    void deliver_reply(std::string_view script) {
        constexpr std::string_view prefix = "window.__TOLVANE__&&window.__TOLVANE__.__reply(";
        // Example: "…__reply(7,true,{"a":1})" yields the text 7,true,{"a":1}, which in brackets
        // parses to three elements, so promise 7 gets (true, {"a":1}). Other scripts are ignored.
        if (!script.starts_with(prefix) || !script.ends_with(")")) return;
        auto args = nlohmann::json::parse(
            "[" + std::string(script.substr(prefix.size(), script.size() - prefix.size() - 1)) + "]",
            nullptr, false);
        if (args.is_discarded() || args.size() != 3) return;
        auto it = backend_.replies_.find(args[0].get<std::uint64_t>());
        if (it == backend_.replies_.end()) return;
        it->second->set_value({args[1].get<bool>(), args[2]});
        backend_.replies_.erase(it);
    }
    std::string current_url() const override { return backend_.records_[label_].url; }

    // A navigation as the engine would run it: ask, then commit and report the start.
    bool navigate(const std::string& url) {
        // A refused navigation leaves the recorded URL unchanged and reports no load.
        if (!events_.navigation_starting(url)) return false;
        record().url = url;
        events_.page_load(PageLoadKind::Started, url);
        return true;
    }

    bool destroyed_ = false;

private:
    Driver::Impl& backend_;
    std::string label_;
    backend::WebViewEvents& events_;
};

backend::Result<std::unique_ptr<backend::NativeWindow>> Driver::Impl::create_window(
    const backend::WindowParams& params, backend::WebViewEvents& events) {
    const auto& label = params.definition.label;
    // Fails before any record is made for the label.
    if (options_.fail_create.contains(label))
        return unexpected(backend::Error{"cannot create the window `" + label + "`"});
    auto window = std::make_unique<HeadlessWindow>(*this, params, events);
    // Replaces any earlier record of the same label, starting with an empty URL and the
    // definition's visibility.
    records_[label] = WindowRecord{params, "", params.definition.visible, 0, 0, false, {}, {}};
    live_[label] = window.get();
    // The first load starts once creation has returned, as a real engine's would.
    auto* raw = window.get();
    const bool finish = params.shell_page || options_.finish_external_loads;
    // By the time this runs the window may be destroyed or replaced, hence the label-and-pointer
    // check. Finished follows only for shell pages or with finish_external_loads.
    post([this, label, raw, url = params.start_url, finish] {
        auto it = live_.find(label);
        if (it == live_.end() || it->second != raw) return;
        if (raw->navigate(url) && finish) raw->events().page_load(PageLoadKind::Finished, url);
    });
    return std::unique_ptr<backend::NativeWindow>(std::move(window));
}

// --- Driver ------------------------------------------------------------------------------------

Driver& Driver::current(std::chrono::milliseconds timeout) {
    std::unique_lock guard(g_lock);
    // Waits up to `timeout` for a running loop, then throws.
    if (!g_current_changed.wait_for(guard, timeout, [] { return g_current != nullptr; }))
        throw std::runtime_error("no headless event loop is running");
    return g_current->driver();
}

bool Driver::post(std::function<void()> fn) {
    // A refused post throws, so on_main never waits on a task that was never queued.
    if (!impl_.post_for_driver(std::move(fn))) throw std::runtime_error("the event loop has ended");
    return true;
}

std::optional<WindowRecord> Driver::window(const std::string& label) {
    return on_main([this, label]() -> std::optional<WindowRecord> {
        auto it = impl_.records_.find(label);
        if (it == impl_.records_.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<std::string> Driver::labels() {
    return on_main([this] {
        std::vector<std::string> out;
        for (const auto& [label, _] : impl_.live_) out.push_back(label);
        return out;
    });
}

namespace {
// The key from the settings call at the end of the injected bridge script.
std::string key_of(const WindowRecord& record) {
    const auto& script = record.params.init_script;
    // Example: an init script ending in …({"key":"k1"}); gives the text {"key":"k1"} and so k1;
    // missing markers or a non-object give an empty key.
    auto open = script.rfind("({");
    auto close = script.rfind(");");
    if (open == std::string::npos || close == std::string::npos) return {};
    auto config = nlohmann::json::parse(script.substr(open + 1, close - open - 1), nullptr, false);
    return config.is_object() ? config.value("key", "") : "";
}

HeadlessWindow* live(Driver::Impl& impl, const std::string& label) {
    auto it = impl.live_.find(label);
    // Throws for unknown or destroyed labels; on_main carries it back to the test thread.
    if (it == impl.live_.end()) throw std::runtime_error("no live window `" + label + "`");
    return it->second;
}
}  // namespace

bool Driver::navigate(const std::string& label, const std::string& url) {
    // Capturing by reference holds because on_main blocks until the task has run.
    return on_main([&] { return live(impl_, label)->navigate(url); });
}

void Driver::finish_load(const std::string& label, const std::string& url) {
    on_main([&] {
        auto* w = live(impl_, label);
        w->record().url = url;
        w->events().page_load(PageLoadKind::Finished, url);
    });
}

void Driver::fail_load(const std::string& label, const std::string& url) {
    on_main([&] {
        auto* w = live(impl_, label);
        w->record().url = url;
        w->events().page_load_failed(url);
        // Finished is reported only if the failure hook did not destroy the window.
        if (!w->destroyed_) w->events().page_load(PageLoadKind::Finished, url);
    });
}

void Driver::start_load(const std::string& label, const std::string& url) {
    on_main([&] { live(impl_, label)->events().page_load(PageLoadKind::Started, url); });
}

NewWindowAnswer Driver::request_new_window(const std::string& label, const std::string& url) {
    return on_main([&] { return live(impl_, label)->events().new_window(url, WindowFeatures{}); });
}

bool Driver::request_download(const std::string& label, const std::string& url, const std::string& dest) {
    return on_main([&] { return live(impl_, label)->events().download_requested(url, dest); });
}

void Driver::finish_download(const std::string& label, const std::string& url,
                             std::optional<std::string> path, bool success) {
    on_main([&] { live(impl_, label)->events().download_finished(url, path, success); });
}

void Driver::window_event(const std::string& label, WindowEventKind kind) {
    on_main([&] { live(impl_, label)->events().window_event(kind); });
}

void Driver::close(const std::string& label) {
    on_main([&] {
        auto* w = live(impl_, label);
        w->events().window_event(WindowEventKind::CloseRequested);
        // The window is destroyed whatever the CloseRequested hook did.
        w->destroy();
    });
}

std::future<std::pair<bool, nlohmann::json>> Driver::invoke(const std::string& label,
                                                           const std::string& command,
                                                           nlohmann::json args,
                                                           std::optional<std::string> key) {
    auto promise = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
    auto future = promise->get_future();
    on_main([&] {
        auto* w = live(impl_, label);
        // Without an explicit key, the injected key is used; passing one lets a test try a wrong
        // key.
        auto the_key = key ? *key : key_of(w->record());
        // The counter is touched only on the main thread, so ids stay unique across all invokes.
        static std::uint64_t next_id = 1;
        auto id = next_id++;
        impl_.replies_[id] = promise;
        nlohmann::json message = {{"id", id}, {"cmd", command}, {"args", args}, {"key", the_key}};
        // The future is ready only once the core evaluates its reply script, which may be after
        // invoke returns.
        w->events().web_message(w->record().url, message.dump());
    });
    return future;
}

backend::HttpResponse Driver::http(backend::HttpRequest request) {
    auto promise = std::make_shared<std::promise<backend::HttpResponse>>();
    auto future = promise->get_future();
    on_main([&] {
        impl_.loopback_->handle(std::move(request),
                                [promise](backend::HttpResponse r) { promise->set_value(std::move(r)); });
    });
    // Blocks until the handler calls `respond`, possibly from a later main-thread task.
    return future.get();
}

std::string Driver::injected_key(const std::string& label) {
    // at() throws for unknown labels but still works for destroyed windows.
    return on_main([&] { return key_of(impl_.records_.at(label)); });
}

void Driver::refuse_posts() {
    on_main([&] { impl_.refusing_ = true; });
}

bool Driver::wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 2 ms on the calling thread, so the predicate may call Driver methods.
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace tolvane::shell::headless

namespace tolvane::shell::backend {

// The program's only backend here is the headless one.
std::unique_ptr<Backend> make_backend() { return std::make_unique<headless::Driver::Impl>(); }

}  // namespace tolvane::shell::backend
