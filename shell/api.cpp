// The public handles of the shell, thin layers over the core.

#include <cstdio>
#include <future>

#include "core.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane::shell {

namespace {

using detail::Core;
using detail::WindowState;

// Reaches the core through the window state's weak reference, so a handle never keeps the core
// alive. A null state and an expired core both give null.
std::shared_ptr<Core> core_of(const std::shared_ptr<WindowState>& state) {
    return state ? state->core.lock() : nullptr;
}

// Queues a no-argument member call of the native window onto the event loop and reports success
// once the task is queued, not once it has run. It fails only when the core has expired or post
// refuses the task. The queued task does nothing if the native window was never set or the window
// is already marked destroyed.
Result<void> post_to(const std::shared_ptr<WindowState>& state,
                     void (backend::NativeWindow::*op)()) {
    auto core = core_of(state);
    // The task captures the shared state by value, so the state outlives every handle until the
    // task has run.
    if (!core || !core->post([state, op] {
            if (state->native && !state->destroyed) (state->native.get()->*op)();
        }))
        return unexpected(Error{"the event loop has ended"});
    return {};
}

}  // namespace

// --- Window ------------------------------------------------------------------------------------

const std::string& Window::label() const { return state_->label; }
// Show, focus and destroy are fire-and-forget: a successful result means only that the call was
// queued on the event loop.
Result<void> Window::show() const { return post_to(state_, &backend::NativeWindow::show); }
Result<void> Window::set_focus() const { return post_to(state_, &backend::NativeWindow::focus); }
Result<void> Window::destroy() const { return post_to(state_, &backend::NativeWindow::destroy); }

// The hook is appended inside a posted task rather than here, so event_hooks is only touched on
// the event loop, where window_event copies and runs it. A hook that arrives after the window is
// destroyed is dropped.
Result<void> Window::on_window_event(WindowEventHook hook) const {
    auto core = core_of(state_);
    auto state = state_;
    if (!core || !core->post([state, hook = std::move(hook)]() mutable {
            if (!state->destroyed) state->event_hooks.push_back(std::move(hook));
        }))
        return unexpected(Error{"the event loop has ended"});
    return {};
}

// --- WebView -----------------------------------------------------------------------------------

const std::string& WebView::label() const { return state_->label; }
Window WebView::window() const { return Window(state_); }

// Reads the current address directly when already on the main thread. From any other thread it
// posts the read and blocks on a future. The main thread must not block this way, because the
// posted read would then never run.
Result<url::Url> WebView::url() const {
    auto core = core_of(state_);
    if (!core) return unexpected(Error{"the shell is gone"});
    auto state = state_;
    auto read = [state]() -> std::optional<std::string> {
        if (!state->native || state->destroyed) return std::nullopt;
        return state->native->current_url();
    };
    std::optional<std::string> text;
    if (core->on_main_thread()) {
        text = read();
    } else {
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = promise->get_future();
        // If the posted task is destroyed without running, its promise is destroyed unset and
        // future.get throws broken_promise, which the catch below turns into an error.
        if (!core->post([promise, read] { promise->set_value(read()); }))
            return unexpected(Error{"the event loop has ended"});
        try {
            text = future.get();
        } catch (const std::future_error&) {
            return unexpected(Error{"the answer was lost"});
        }
    }
    // An empty answer means the native view was missing or destroyed, which is reported apart from
    // an address that fails to parse.
    if (!text) return unexpected(Error{"the web view is gone"});
    auto parsed = url::Url::parse(*text);
    if (!parsed) return unexpected(Error{"the web view's address does not parse"});
    return std::move(*parsed);
}

// On the main thread the script runs at once and its error is returned. From other threads it is
// posted and any evaluation error is discarded, so success then means only that it was queued.
Result<void> WebView::eval(std::string script) const {
    auto core = core_of(state_);
    if (!core) return unexpected(Error{"the shell is gone"});
    auto state = state_;
    if (core->on_main_thread()) {
        if (!state->native || state->destroyed) return unexpected(Error{"the web view is gone"});
        auto done = state->native->eval(script);
        if (!done) return unexpected(Error{done.error().message});
        return {};
    }
    if (!core->post([state, script = std::move(script)] {
            if (state->native && !state->destroyed) (void)state->native->eval(script);
        }))
        return unexpected(Error{"the event loop has ended"});
    return {};
}

Result<std::string> WebView::downloads_dir() const {
    auto core = core_of(state_);
    if (!core) return unexpected(Error{"the shell is gone"});
    auto dir = core->downloads_dir();
    if (!dir) return unexpected(Error{"the Downloads folder cannot be found"});
    return std::move(*dir);
}

// The App holds the shared core, so the core stays alive as long as the returned App does. The
// result is empty once the core has expired.
std::optional<App> WebView::app() const {
    auto core = core_of(state_);
    if (!core) return std::nullopt;
    return App(std::move(core));
}

// --- Reply and CommandCall ---------------------------------------------------------------------

struct Reply::State {
    // Guards sink, so that when resolve and reject race from different threads exactly one of them
    // takes the sink.
    std::mutex lock;
    Sink sink;
};

// Copies of a Reply share this one State, so across all copies the sink is called at most once.
Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// Takes the sink out under the lock but calls it after the lock is released, so a sink that
// touches the same Reply (answered, resolve) does not deadlock on the mutex. Every later call
// finds the sink empty and does nothing.
void Reply::resolve(nlohmann::json value) {
    Sink sink;
    {
        std::lock_guard guard(state_->lock);
        sink = std::move(state_->sink);
        // Set explicitly because a moved-from std::function is left in a valid but unspecified
        // state, and answered depends on the sink being empty.
        state_->sink = nullptr;
    }
    if (sink) sink(true, std::move(value));
}

// Uses the same single-shot handover as resolve, passing false as the ok flag.
void Reply::reject(nlohmann::json error) {
    Sink sink;
    {
        std::lock_guard guard(state_->lock);
        sink = std::move(state_->sink);
        state_->sink = nullptr;
    }
    if (sink) sink(false, std::move(error));
}

// True after either resolve or reject, and also for a Reply built with an empty sink.
bool Reply::answered() const {
    std::lock_guard guard(state_->lock);
    return !state_->sink;
}

// Every error names the key and the command. For example, key "path" of command "open" with args
// {"path":3} gives "invalid args `path` for command `open`: expected a string, found number".
Expected<std::string, std::string> CommandCall::string_arg(std::string_view key) const {
    auto prefix = "invalid args `" + std::string(key) + "` for command `" + command + "`: ";
    if (!args.is_object()) return unexpected(prefix + "the arguments are not an object");
    auto it = args.find(std::string(key));
    if (it == args.end()) return unexpected(prefix + "missing required key " + std::string(key));
    if (!it->is_string()) return unexpected(prefix + "expected a string, found " + it->type_name());
    return it->get<std::string>();
}

// Fails whenever caller is empty; otherwise returns a copy of the window and web view handles.
Expected<WebviewWindow, std::string> CommandCall::calling_window() const {
    if (!caller) return unexpected("the calling web view is not alone in its window");
    return *caller;
}

// --- Plugins and builders ----------------------------------------------------------------------

PluginBuilder::PluginBuilder(std::string name) { plugin_.name_ = std::move(name); }

// Replaces any earlier hook, so a plugin carries at most one navigation hook.
PluginBuilder& PluginBuilder::on_navigation(NavigationHook hook) {
    plugin_.on_navigation_ = std::move(hook);
    return *this;
}

// Refuses the two names the core treats itself: invoke answers the "__channel__" group directly.
// plugin_ is moved out, so the builder serves a single build.
Result<Plugin> PluginBuilder::build() {
    if (plugin_.name_ == "core" || plugin_.name_ == "__channel__")
        return unexpected(Error{"plugin name `" + plugin_.name_ + "` is reserved"});
    return std::move(plugin_);
}

Builder::Builder() = default;

// A plugin whose name is already registered replaces the earlier one and moves to the end.
// Core::navigation_starting consults plugins in this final order.
Builder& Builder::plugin(Plugin plugin) {
    std::erase_if(plugins_, [&](const Plugin& p) { return p.name() == plugin.name(); });
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(CommandDispatcher dispatcher) {
    dispatcher_ = std::move(dispatcher);
    return *this;
}

// The access table is checked first, before a core exists. The core is then made with a fresh
// backend, and the backend prepares. On any failure the error is returned and the new core is
// dropped. The method is rvalue-qualified because plugins and dispatcher are moved out.
Result<App> Builder::build(context::AppContext context) && {
    auto authority = AccessAuthority::create(context.access);
    if (!authority) return unexpected(Error{"access table: " + authority.error()});

    auto core = std::make_shared<Core>(std::move(context), std::move(plugins_), std::move(dispatcher_),
                                       backend::make_backend(), std::move(*authority));
    if (auto prepared = core->prepare(); !prepared) return unexpected(prepared.error());
    return App(std::move(core));
}

// The definition starts from defaults, with create off and the address recorded as external. The
// parsed Url is also kept in external_url, because build_window refuses settings without it and
// loads its href.
WebviewWindowBuilder::WebviewWindowBuilder(const App& app, std::string label, External url)
    : core_(app.core_), settings_(std::make_shared<Settings>()) {
    settings_->window = context::WindowDefinition{};
    settings_->window.label = std::move(label);
    settings_->window.create = false;
    settings_->window.url = {context::PageRef::Kind::External, url.url.href()};
    settings_->external_url = std::move(url.url);
}

WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
    settings_->window.title = std::move(title);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
    settings_->window.width = width;
    settings_->window.height = height;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double width, double height) {
    settings_->window.min_width = width;
    settings_->window.min_height = height;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::center() {
    settings_->window.center = true;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::visible(bool visible) {
    settings_->window.visible = visible;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::incognito(bool incognito) {
    settings_->window.incognito = incognito;
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_navigation(OnNavigation hook) {
    settings_->on_navigation = std::move(hook);
    return *this;
}
// An opaque origin given here is later ignored by create_on_main, which leaves the decision to the
// hooks and plugins.
WebviewWindowBuilder& WebviewWindowBuilder::top_level_origin(url::Origin origin) {
    settings_->top_level_origin = std::move(origin);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_new_window(OnNewWindow hook) {
    settings_->on_new_window = std::move(hook);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_download(OnDownload hook) {
    settings_->on_download = std::move(hook);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_page_load(OnPageLoad hook) {
    settings_->on_page_load = std::move(hook);
    return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::on_page_load_failed(OnPageLoadFailed hook) {
    settings_->on_page_load_failed = std::move(hook);
    return *this;
}

// Moving settings_ out spends the builder. build_window creates the window on the main thread and
// makes a caller on any other thread wait for the outcome.
Result<WebviewWindow> WebviewWindowBuilder::build() && {
    auto settings = std::move(settings_);
    auto made = core_->build_window(*settings);
    return made;  // the hooks go with `settings` when the build fails
}

// --- App ---------------------------------------------------------------------------------------

std::optional<WebviewWindow> App::get_webview_window(std::string_view label) const {
    // The lookup runs under the core's lock. A label disappears from the table once its window
    // reports Destroyed.
    return core_->find(label);
}

// Returns false once the loop has ended or when the backend refuses the task.
bool App::dispatch(std::function<void()> fn) const { return core_->post(std::move(fn)); }

// Keeps its own reference to the core for the duration of run. The result is 101 when setup or
// window creation failed.
int App::run_return(RunEventHandler handler) && {
    auto core = core_;
    return core->run(*this, std::move(handler));
}

// Flushes stdout and stderr by hand because _Exit skips the flushing that a normal exit performs.
// This call never returns.
void App::run(RunEventHandler handler) && {
    int code = std::move(*this).run_return(std::move(handler));
    std::fflush(stdout);
    std::fflush(stderr);
    // Workers may still hold suspended tasks; the process ends here without unwinding them.
    std::_Exit(code);
}

}  // namespace tolvane::shell
