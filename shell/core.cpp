/*
 * Runs the shell behind its public handles: it owns the backend, the plugins, the command
 * dispatcher, the access authority and a label-keyed table of window states guarded by lock_.
 * Core::run records the main thread, starts the backend, creates the configured windows inside the
 * loop and reports Ready, ExitRequested and Exit to the run handler. Backend reports for each web
 * view pass through an Events object that holds the state weakly and forwards each report to the
 * window's hooks and the plugins. Page messages and bridge HTTP requests both end in invoke, which
 * checks the web view's key and the access table before handing the call to the dispatcher, and
 * the answer goes back through a single-shot Reply.
 */
#include "core.hpp"

#include <cstdio>
#include <iostream>
#include <future>

#include "page_server.hpp"
#include "tolvane/shell/hosts.hpp"
#include "tolvane/shell/secret.hpp"

namespace tolvane::shell {
extern const char* const BRIDGE_SCRIPT;  // embedded bridge.js
}

namespace tolvane::shell::backend {

namespace {
// Compares names ASCII case-insensitively, checking length first, and returns the first match, so
// "Origin" finds a stored "origin". The view points into the header storage and is only valid
// while that request or response lives.
template <class Headers>
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return std::string_view(value);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    return find_header(headers, name);
}
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    return find_header(headers, name);
}

}  // namespace tolvane::shell::backend

namespace tolvane::shell::detail {

namespace {

// This is the only command that the access table never governs, yet invoke still answers it with
// "channel not found".
constexpr std::string_view kChannelFetch = "plugin:__channel__|fetch";

// Forwards the backend's reports for one web view to the core, if both still exist.
class Events final : public backend::WebViewEvents {
public:
    explicit Events(std::weak_ptr<WindowState> state) : state_(std::move(state)) {}

    bool navigation_starting(std::string_view url) override {
        auto [core, state] = lock();
        // Once the core is gone, every navigation is refused, just as every new window below is
        // denied.
        return core ? core->navigation_starting(state, url) : false;
    }
    NewWindowAnswer new_window(std::string_view url, const WindowFeatures& features) override {
        auto [core, state] = lock();
        return core ? core->new_window(state, url, features) : NewWindowAnswer::Deny;
    }
    void page_load(PageLoadKind kind, std::string_view url) override {
        if (auto [core, state] = lock(); core) core->page_load(state, kind, url);
    }
    void page_load_failed(std::string_view url) override {
        if (auto [core, state] = lock(); core) core->page_load_failed(state, url);
    }
    bool download_requested(std::string_view url, std::string_view destination) override {
        auto [core, state] = lock();
        if (!core) return false;
        auto parsed = url::Url::parse(url);
        if (!parsed) return false;  // an address the parser rejects is refused unasked
        // The answer comes from the window's download hook; Core::download allows the download
        // when no hook is set.
        return core->download(state, DownloadRequested{std::move(*parsed), std::string(destination)});
    }
    void download_finished(std::string_view url, std::optional<std::string> path, bool success) override {
        auto [core, state] = lock();
        if (!core) return;
        // A finished download whose address fails to parse is dropped without any report.
        if (auto parsed = url::Url::parse(url))
            core->download(state, DownloadFinished{std::move(*parsed), std::move(path), success});
    }
    void window_event(WindowEventKind kind) override {
        if (auto [core, state] = lock(); core) core->window_event(state, kind);
    }
    void web_message(std::string_view page_url, std::string_view body) override {
        if (auto [core, state] = lock(); core) core->web_message(state, page_url, body);
    }

private:
    // Both pointers are null when the state has gone; the core alone may be null if the state
    // outlived it. Callers test only the core, since a live core here implies a live state.
    std::pair<std::shared_ptr<Core>, std::shared_ptr<WindowState>> lock() const {
        auto state = state_.lock();
        if (!state) return {};
        return {state->core.lock(), state};
    }
    std::weak_ptr<WindowState> state_;
};

// Texts built from what a page sent (a percent-decoded command name) may hold invalid UTF-8.
std::string json_text(const nlohmann::json& value) {
    // An indent of -1 gives compact output. The replace handler writes U+FFFD for invalid UTF-8
    // instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The note on a dropped call names the command, escaped, and never a key.
void note_wrong_key(std::string_view command) {
    // The command is dumped as a JSON string, so quotes and control characters from the page are
    // escaped in the log.
    std::fprintf(stderr, "bridge: dropped a call of %s that carried a wrong key\n",
                 json_text(std::string(command)).c_str());
}

}  // namespace

// Only an http address whose host equals SHELL_PAGE_HOST is Local. Any address that fails to
// parse, any other scheme and any other host counts as Remote.
PageClass classify_page(std::string_view address) {
    auto parsed = url::Url::parse(address);
    if (!parsed) return PageClass::Remote;
    // The application's own address is the page origin itself, so one test covers both.
    if (parsed->scheme() == "http" && parsed->host() == SHELL_PAGE_HOST) return PageClass::Local;
    return PageClass::Remote;
}

Core::Core(context::AppContext context, std::vector<Plugin> plugins, CommandDispatcher dispatcher,
           std::unique_ptr<backend::Backend> backend, AccessAuthority authority)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      dispatcher_(std::move(dispatcher)),
      backend_(std::move(backend)),
      authority_(std::move(authority)) {}

Core::~Core() = default;

Result<void> Core::prepare() {
    auto prepared = backend_->prepare(*this);
    if (!prepared) return unexpected(Error{prepared.error().message});
    return {};
}

// loop_ended_ is set once the backend's run returns, so later posts fail here without reaching the
// backend.
bool Core::post(std::function<void()> fn) {
    if (loop_ended_) return false;
    return backend_->post(std::move(fn));
}

// The exchange makes reporting single-shot across threads: only the first failure prints and
// schedules quit. Its code of 101 matches what run returns when failed_ is set.
void Core::fail(const std::string& report) {
    if (failed_.exchange(true)) return;
    std::fprintf(stderr, "%s\n", report.c_str());
    std::fflush(stderr);
    // Raised again once the current message has been handled.
    post([this] { backend_->quit(101); });
}

// Must be called on the thread that drives the loop. main_thread_ is set first so on_main_thread
// is right inside every callback. app_ gives the run handler an App to receive.
int Core::run(const App& app, RunEventHandler handler) {
    main_thread_ = std::this_thread::get_id();
    app_ = app;
    run_handler_ = std::move(handler);

    if (auto ready = backend_->init(); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().message.c_str());
        std::fflush(stderr);
        loop_ended_ = true;
        return 101;
    }

    // Runs inside the loop. Definitions with create off are skipped. The first creation failure
    // calls fail and abandons the remaining windows, and Ready is then never sent.
    int code = backend_->run([this] {
        for (const auto& definition : context_.config.windows) {
            if (!definition.create) continue;
            WebviewWindowBuilder::Settings settings;
            settings.window = definition;
            // The shell's own page stays at the top; the plugins' rules decide the rest.
            if (definition.url.kind == context::PageRef::Kind::App)
                settings.top_level_origin = url::Url::parse(page_origin() + "/")->origin();
            // An App page value such as "index.html" becomes page_origin() + "/index.html";
            // external values are used unchanged.
            std::string start_url = definition.url.kind == context::PageRef::Kind::App
                                        ? page_origin() + "/" + definition.url.value
                                        : definition.url.value;
            auto made = create_on_main(settings, definition.url.kind == context::PageRef::Kind::App,
                                       std::move(start_url));
            if (!made) {
                fail("Failed to setup app: " + made.error().message);
                return;
            }
        }
        if (run_handler_) guarded([&] { run_handler_(*app_, RunEvent::Ready); });
    });
    loop_ended_ = true;
    // Exit is not reported after a failure, and a failure overrides the loop's own code below.
    if (run_handler_ && !failed_) run_handler_(*app_, RunEvent::Exit);
    app_.reset();  // it holds the core; keeping it would keep the core alive for ever
    run_handler_ = nullptr;
    return failed_ ? 101 : code;
}

WebviewWindow Core::handles(const std::shared_ptr<WindowState>& state) const {
    return WebviewWindow{Window(state), WebView(state)};
}

std::optional<WebviewWindow> Core::find(std::string_view label) const {
    std::lock_guard guard(lock_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return handles(it->second);
}

// Appends a parenthesised JSON argument to the embedded script, carrying this web view's own key,
// its label and the bridge address. This is how the page learns the key it must present.
std::string Core::init_script(const WindowState& webview) const {
    nlohmann::json config = {
        {"key", webview.key},
        {"webview", webview.label},
        {"bridge", "http://" + std::string(SHELL_BRIDGE_HOST)},
    };
    return std::string(BRIDGE_SCRIPT) + "(" + config.dump() + ");\n";
}

// Runs on the main thread only: its callers are the loop callback in run and build_window, which
// posts when needed. A taken label is refused before any state is made.
Result<WebviewWindow> Core::create_on_main(const WebviewWindowBuilder::Settings& settings, bool shell_page,
                                           std::string start_url) {
    const auto& label = settings.window.label;
    {
        std::lock_guard guard(lock_);
        if (windows_.contains(label))
            return unexpected(Error{"a window with label `" + label + "` already exists"});
    }
    auto state = std::make_shared<WindowState>();
    state->core = weak_from_this();
    state->label = label;
    state->shell_page = shell_page;
    // Each web view draws its own key, and an empty draw counts as failure, so no web view runs
    // without a key.
    state->key = draw_secret();
    if (state->key.empty()) return unexpected(Error{"cannot draw the bridge key"});
    state->on_navigation = settings.on_navigation;
    state->on_new_window = settings.on_new_window;
    state->on_download = settings.on_download;
    state->on_page_load = settings.on_page_load;
    state->on_page_load_failed = settings.on_page_load_failed;
    // Events holds the state weakly, so the backend's callbacks never keep the state alive.
    state->events = std::make_unique<Events>(state);

    backend::WindowParams params;
    params.definition = settings.window;
    params.start_url = std::move(start_url);
    params.shell_page = shell_page;
    params.init_script = init_script(*state);
    params.icon = context_.default_window_icon;
    // An opaque origin admits nothing, which no filter could say: the rules alone judge then.
    if (settings.top_level_origin && !settings.top_level_origin->is_opaque())
        params.top_level_origin = settings.top_level_origin->serialize();
    // Unless the window is incognito or names its own directory, it gets a per-application
    // directory under the backend's data directory: base "/data" with identifier "demo" gives
    // "/data/demo". With no base it stays unset.
    if (!settings.window.incognito && !settings.window.data_directory) {
        if (auto base = backend_->local_data_dir())
            params.data_directory = *base + "/" + context_.config.identity.identifier;
    }

    // Entered first so that hooks raised while the page starts loading find it.
    {
        std::lock_guard guard(lock_);
        windows_.emplace(label, state);
    }
    auto native = backend_->create_window(params, *state->events);
    // The entry is removed again on failure so the label can be used later.
    if (!native) {
        std::lock_guard guard(lock_);
        windows_.erase(label);
        return unexpected(Error{native.error().message});
    }
    state->native = std::move(*native);
    return handles(state);
}

Result<WebviewWindow> Core::build_window(const WebviewWindowBuilder::Settings& settings) {
    if (!settings.external_url) return unexpected(Error{"the window has no address"});
    // The task refers to settings by reference. That reference stays valid because a calling
    // thread waits on the future until the task has run or been dropped.
    auto make = [this, &settings] { return create_on_main(settings, false, settings.external_url->href()); };
    if (on_main_thread()) return make();

    auto promise = std::make_shared<std::promise<Result<WebviewWindow>>>();
    auto future = promise->get_future();
    if (!post([promise, make] { promise->set_value(make()); }))
        return unexpected(Error{"the event loop has ended"});
    try {
        return future.get();
    } catch (const std::future_error&) {
        return unexpected(Error{"the window's creation was lost"});
    }
}

// Hooks run on a copy for every event. Only Destroyed goes further: it marks the state, removes it
// from the table, drops the hooks and releases the native window in a later task.
void Core::window_event(const std::shared_ptr<WindowState>& state, WindowEventKind kind) {
    if (state->destroyed) return;
    auto hooks = state->event_hooks;  // a hook may add hooks
    for (auto& hook : hooks) guarded([&] { hook(WindowEvent{kind}); });
    if (kind != WindowEventKind::Destroyed) return;

    state->destroyed = true;
    bool last = false;
    {
        std::lock_guard guard(lock_);
        windows_.erase(state->label);
        last = windows_.empty();
    }
    // Dropping the hooks drops what they own.
    state->event_hooks.clear();
    state->on_navigation = nullptr;
    state->on_new_window = nullptr;
    state->on_download = nullptr;
    state->on_page_load = nullptr;
    state->on_page_load_failed = nullptr;
    // The native window is released outside its own signal handler.
    auto remains = std::make_shared<std::pair<std::unique_ptr<backend::NativeWindow>,
                                              std::unique_ptr<backend::WebViewEvents>>>(
        std::move(state->native), std::move(state->events));
    // remains carries both the native window and its Events. The task resets the native window
    // first, and the Events object goes only when the task itself is destroyed, so the window
    // never outlives the object it reports to.
    post([remains] { remains->first.reset(); });
    // When the last window is closed, ExitRequested is reported and the loop is then quit with
    // code 0 regardless of the handler.
    if (last) {
        if (run_handler_) guarded([&] { run_handler_(*app_, RunEvent::ExitRequested); });
        backend_->quit(0);
    }
}

// Any address that fails to parse is refused. Otherwise the window's own hook may veto, a window
// no longer in the table passes without plugin checks, and each plugin is asked in order, with the
// first false refusing.
bool Core::navigation_starting(const std::shared_ptr<WindowState>& state, std::string_view url) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return false;
    if (state->on_navigation && !guarded([&] { return state->on_navigation(*parsed); })) return false;
    {
        std::lock_guard guard(lock_);
        if (!windows_.contains(state->label)) return true;  // no longer listed: let through
    }
    WebView view(state);
    for (const auto& plugin : plugins_)
        if (plugin.on_navigation() && !guarded([&] { return plugin.on_navigation()(view, *parsed); }))
            return false;
    return true;
}

// Without a hook, or with an address that fails to parse, every new window is denied.
NewWindowAnswer Core::new_window(const std::shared_ptr<WindowState>& state, std::string_view url,
                                 const WindowFeatures& features) {
    auto parsed = url::Url::parse(url);
    if (!parsed || !state->on_new_window) return NewWindowAnswer::Deny;
    return guarded([&] { return state->on_new_window(*parsed, features); });
}

// The page-load hooks are skipped silently when the reported address does not parse.
void Core::page_load(const std::shared_ptr<WindowState>& state, PageLoadKind kind, std::string_view url) {
    if (!state->on_page_load) return;
    auto parsed = url::Url::parse(url);
    if (!parsed) return;
    auto handle = handles(state);
    guarded([&] { state->on_page_load(handle, PageLoadEvent{kind, std::move(*parsed)}); });
}

void Core::page_load_failed(const std::shared_ptr<WindowState>& state, std::string_view url) {
    if (!state->on_page_load_failed) return;
    auto parsed = url::Url::parse(url);
    if (!parsed) return;
    auto handle = handles(state);
    guarded([&] { state->on_page_load_failed(handle, PageLoadFailed{std::move(*parsed)}); });
}

// Used both for requests and for finished downloads; with no hook it allows, and Events ignores
// the answer for finished ones.
bool Core::download(const std::shared_ptr<WindowState>& state, DownloadEvent event) {
    if (!state->on_download) return true;
    WebView view(state);
    return guarded([&] { return state->on_download(view, event); });
}

// The body must be a JSON object with an unsigned integer id, or it is ignored without reply. A
// non-string cmd or key reads as empty, and a missing args becomes an empty object.
void Core::web_message(const std::shared_ptr<WindowState>& state, std::string_view page_url,
                       std::string_view body) {
    auto message = nlohmann::json::parse(body, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    auto text = [&](const char* key) {
        auto it = message.find(key);
        return it != message.end() && it->is_string() ? it->get<std::string>() : std::string{};
    };
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) return;
    std::weak_ptr<WindowState> weak = state;
    const auto callback = id->get<std::uint64_t>();
    // The answer becomes a script call: id 7 resolved with {"a":1} gives __reply(7,true,{"a":1}).
    // It is evaluated on the loop only while the web view lives, and the weak pointer keeps a
    // pending reply from holding the state.
    Reply reply([this, weak, callback](bool ok, nlohmann::json payload) {
        auto script = "window.__TOLVANE__&&window.__TOLVANE__.__reply(" + std::to_string(callback) +
                      "," + (ok ? "true" : "false") + "," + json_text(payload) + ")";
        post([weak, script] {
            if (auto s = weak.lock(); s && s->native && !s->destroyed) (void)s->native->eval(script);
        });
    });
    auto args = message.find("args");
    invoke(Invocation{text("cmd"), args != message.end() ? *args : nlohmann::json::object(),
                      text("key"), std::string(page_url), state, std::move(reply)});
}

void Core::invoke(Invocation call) {
    // 1. The calling web view's own key; never print either key.
    if (!call.webview || !same_secret(call.key, call.webview->key)) {
        note_wrong_key(call.command);
        return;
    }
    // 2. The class of the calling page.
    CallOrigin origin{classify_page(call.page_url), call.page_url, "", ""};
    if (call.webview) {
        origin.webview_label = call.webview->label;
        origin.window_label = call.webview->label;
    }
    // 3. Which calls the table governs.
    const bool builtin = call.command.starts_with("plugin:");
    const bool unchecked = call.command == kChannelFetch;
    // Every "plugin:" command and every call from a Remote page is checked against the table.
    // Calls from the shell's own page to application commands are checked only when the authority
    // governs own commands; the channel fetch command never is.
    const bool governed = !unchecked && (builtin || origin.page_class == PageClass::Remote ||
                                         authority_.governs_own_commands());
    // 4-6. Denied, then allowed rules.
    std::vector<context::AccessRule> acl;
    if (governed) {
        auto matched = authority_.resolve(call.command, origin);
        if (!matched) {
            call.reply.reject("Command " + call.command + " not allowed by ACL");
            return;
        }
        // The matched rules travel to the handler inside CommandCall.
        acl = std::move(*matched);
    }
    // 7. Dispatch, once the arguments are known to be readable.
    if (call.args.is_discarded()) {
        call.reply.reject("invalid args for command `" + call.command + "`: the arguments are not JSON");
        return;
    }
    if (builtin) {
        // Skips "plugin:". So "plugin:__channel__|fetch" gives group "__channel__" and name
        // "fetch", while "plugin:fs" gives group "fs" and an empty name.
        auto rest = std::string_view(call.command).substr(7);
        auto bar = rest.find('|');
        auto group = rest.substr(0, bar);
        auto name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
        if (group == "__channel__") {
            if (name == "fetch") call.reply.reject("channel not found");
            else call.reply.reject("Command " + std::string(name) + " not found");
            return;
        }
        // The shell registers no other command group in this program.
        call.reply.reject("plugin " + std::string(group) + " not found");
        return;
    }
    CommandCall command{call.command, std::nullopt, std::move(call.args), call.reply, std::move(acl)};
    if (call.webview) command.caller = handles(call.webview);
    Reply reply = call.reply;
    const std::string name = call.command;
    // The copy in reply shares its state with the one given to the dispatcher, so this reject does
    // nothing if the dispatcher has already answered. name is kept because command was moved away.
    if (!dispatcher_ || !guarded([&] { return dispatcher_(std::move(command)); }))
        reply.reject("Command " + name + " not found");
}

// Answers the shell's intercepted HTTP traffic: asset pages on the page host and command calls on
// the bridge host.
void Core::loopback(backend::HttpRequest request, std::function<void(backend::HttpResponse)> respond) {
    backend::HttpResponse refused;
    refused.status = 403;
    refused.headers.emplace_back("Content-Type", "text/plain");
    refused.body = "refused";
    // Never a proxy for anything but the shell's own two hosts.
    if (request.method == "CONNECT" ||
        (request.host != SHELL_PAGE_HOST && request.host != SHELL_BRIDGE_HOST)) {
        respond(std::move(refused));
        return;
    }
    // The page host serves GET and HEAD only; HEAD gets the same response with its body emptied.
    if (request.host == SHELL_PAGE_HOST) {
        if (request.method != "GET" && request.method != "HEAD") {
            // Every answer of the page origin carries its CORS header, this one too.
            refused.status = 405;
            refused.headers.emplace_back("Access-Control-Allow-Origin", page_origin());
            respond(std::move(refused));
            return;
        }
        auto response = serve_page(context_.assets, context_.config.security, request.target);
        if (request.method == "HEAD") response.body.clear();
        respond(std::move(response));
        return;
    }

    // The bridge's http road.
    const auto page_origin_text = page_origin();
    auto origin = request.header("origin").value_or("");
    backend::HttpResponse response;
    // The preflight grants only the page origin, allowing POST with the bridge's headers, and is
    // cached for 600 seconds.
    if (request.method == "OPTIONS") {
        if (origin != page_origin_text) {
            respond(std::move(refused));
            return;
        }
        response.status = 204;
        response.headers = {
            {"Access-Control-Allow-Origin", page_origin_text},
            {"Access-Control-Allow-Methods", "POST"},
            {"Access-Control-Allow-Headers",
             "Content-Type, Tolvane-Invoke-Key, Tolvane-Callback, Tolvane-Error, Tolvane-Webview"},
            {"Access-Control-Max-Age", "600"},
            {"Vary", "Origin"},
        };
        respond(std::move(response));
        return;
    }
    if (request.method != "POST") {
        refused.status = 405;
        respond(std::move(refused));
        return;
    }
    auto target = std::string_view(request.target);
    // The query and fragment are cut off, then the leading slash, and the rest is decoded:
    // "/plugin%3Afs%7Cread?x=1" gives "plugin:fs|read".
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.empty() && target.front() == '/') target.remove_prefix(1);
    std::string command = url::percent_decode(target);

    // An empty body means no arguments. A malformed body becomes discarded JSON, which invoke
    // rejects after the access check.
    auto args = request.body.empty() ? nlohmann::json::object()
                                     : nlohmann::json::parse(request.body, nullptr, false);
    // The named web view, from the shell's own table, and only with its own key: a call naming
    // any other web view than the one whose key it carries is treated as one without the key.
    std::string key(request.header("tolvane-invoke-key").value_or(""));
    std::shared_ptr<WindowState> webview;
    // A web view is chosen only when the header names a listed label and the key matches that
    // label's own key.
    if (auto label = request.header("tolvane-webview")) {
        std::lock_guard guard(lock_);
        if (auto it = windows_.find(*label); it != windows_.end() && same_secret(key, it->second->key))
            webview = it->second;
    }
    // All copies of respond_once share one respond, so the exchange gets at most one response
    // however often it is called.
    auto shared_respond = std::make_shared<std::function<void(backend::HttpResponse)>>(std::move(respond));
    auto respond_once = [shared_respond](backend::HttpResponse r) {
        if (*shared_respond) {
            auto f = std::move(*shared_respond);
            *shared_respond = nullptr;
            f(std::move(r));
        }
    };
    if (!webview) {
        // No reply: the page's promise stays pending. The http exchange itself must end.
        note_wrong_key(command);
        backend::HttpResponse dropped;
        dropped.status = 403;
        dropped.headers = {{"Access-Control-Allow-Origin", page_origin_text}};
        respond_once(std::move(dropped));
        return;
    }
    // Tolvane-Response tells the page ok or error and is exposed through CORS. Responses go out on
    // the main thread, and a reply from elsewhere is posted there.
    Reply reply([this, respond_once, page_origin_text](bool ok, nlohmann::json payload) {
        backend::HttpResponse r;
        r.headers = {{"Access-Control-Allow-Origin", page_origin_text},
                     {"Access-Control-Expose-Headers", "Tolvane-Response"},
                     {"Tolvane-Response", ok ? "ok" : "error"},
                     {"Content-Type", "application/json"}};
        r.body = json_text(payload);
        if (on_main_thread()) respond_once(std::move(r));
        else post([respond_once, r = std::move(r)]() mutable { respond_once(std::move(r)); });
    });
    // The Origin header stands as the page address, so classify_page judges it; a request with no
    // Origin header counts as Remote.
    invoke(Invocation{std::move(command), std::move(args), std::move(key), std::string(origin),
                      std::move(webview), std::move(reply)});
}

}  // namespace tolvane::shell::detail
