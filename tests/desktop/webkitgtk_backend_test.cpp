// The WebKitGTK backend against its seam, without the program above it: the loop and its queue,
// windows and web views, the loopback proxy, the message road, navigation and download answers,
// folders and the icon. Starts an Xvfb display of its own and works in a home folder of its own.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/shell/backend.hpp"
#include "tolvane/shell/icon_source.hpp"
#include "webkitgtk.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tolvane::shell::NewWindowAnswer;
using tolvane::shell::PageLoadKind;
using tolvane::shell::WindowEventKind;
using tolvane::shell::WindowFeatures;
namespace backend = tolvane::shell::backend;

constexpr const char* kPage = "http://app.tolvane.internal/index.html";

// Xvfb and a home folder for the whole run.
class DisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Makes a fresh temporary home and points HOME and the XDG config, data and cache
        // variables into it. The backend's folder lookups and the tests' edits to user-dirs.dirs
        // then touch only this folder. NO_AT_BRIDGE=1 keeps GTK off the accessibility bus. Xvfb is
        // started and DISPLAY is set here, before any test gets to initialize GTK.
        char pattern[] = "/tmp/tolvane-backend-XXXXXX";
        // mkdtemp rewrites the six X's in place, which is why the pattern is a writable array and
        // not a pointer to a literal.
        home_ = mkdtemp(pattern);
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // Only config is made up front, because the download and folder tests write user-dirs.dirs
        // into it.
        fs::create_directories(home_ / "config");

        // With -displayfd, Xvfb picks a free display and writes its number and a newline to the
        // given descriptor. The pipe carries that number back, so no fixed display number has to
        // be free.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        xvfb_ = fork();
        if (xvfb_ == 0) {
            // The child keeps only the write end and passes its number on the command line. A
            // plain pipe descriptor is not close-on-exec, so it stays open in Xvfb.
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit leaves without running the parent's exit
            // handlers, which the fork copied.
            _exit(127);
        }
        // The parent must close its own write end; otherwise read would never see end-of-file if
        // Xvfb dies without writing.
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        close(fds[0]);
        // An empty number means the pipe closed before any digit came, as when the child hit
        // _exit(127).
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        // For example, Xvfb writes "99\n", which gives DISPLAY=":99".
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        // Skipped when xvfb_ is still -1, that is, when SetUp failed before forking or fork itself
        // returned -1.
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            // Waiting reaps the child so no zombie is left behind.
            waitpid(xvfb_, nullptr, 0);
        }
        fs::remove_all(home_);
    }
    // Static, so tests can reach the home folder without holding the environment object.
    static fs::path home() { return home_; }

private:
    static inline fs::path home_;
    pid_t xvfb_ = -1;
};

// Runs the default main context until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    // The deadline is on the steady clock, so changes to the wall clock neither shorten nor
    // stretch it.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before every iteration, so a condition that already holds returns true
    // without touching the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A non-blocking iteration returns FALSE when nothing was dispatched. The 1ms sleep then
        // avoids spinning, and work queued from other threads is picked up on the next pass.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

void pump_for(std::chrono::milliseconds time) {
    // Because done never holds, this always runs for the whole time, and the false result is
    // dropped.
    pump_until([] { return false; }, time);
}

// Answers the loopback server from a table of paths and remembers what it was asked.
class Pages final : public backend::LoopbackHandler {
public:
    // Keyed by the exact request target, so a target with a query string does not match the bare
    // path.
    std::map<std::string, backend::HttpResponse> routes;
    // Every request in arrival order, 404s included, because recording happens before routing.
    std::vector<backend::HttpRequest> asked;

    void handle(backend::HttpRequest request, std::function<void(backend::HttpResponse)> respond) override {
        asked.push_back(request);
        auto it = routes.find(request.target);
        // Any other host, or any unknown target, gets a plain-text 404 "no". respond is called
        // before handle returns.
        if (request.host != "app.tolvane.internal" || it == routes.end()) {
            respond(backend::HttpResponse{404, {{"Content-Type", "text/plain"}}, "no"});
            return;
        }
        respond(it->second);
    }
    void page(const std::string& path, std::string html) {
        // Replaces any earlier route with the same path.
        routes[path] = backend::HttpResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(html)};
    }
    bool was_asked(const std::string& path) const {
        for (const auto& r : asked)
            if (r.target == path) return true;
        return false;
    }
};

// What the backend reports about one web view, with the answers the test chooses.
class Recorder final : public backend::WebViewEvents {
public:
    // The defaults allow every navigation and refuse every download; tests replace them before
    // calling open.
    std::function<bool(std::string_view)> allow_navigation = [](std::string_view) { return true; };
    std::function<bool(std::string_view, std::string_view)> allow_download = [](auto, auto) { return false; };
    // loads holds strings "started URL", "finished URL" and "failed URL" in order. messages and
    // message_pages are parallel lists: the body and the page URL of each web message.
    std::vector<std::string> navigations, loads, messages, message_pages, new_windows;
    std::vector<std::pair<std::string, std::string>> download_requests;
    // The URL, the reported path and the success flag of each finished download, in the order they
    // were reported.
    std::vector<std::tuple<std::string, std::optional<std::string>, bool>> downloads_finished;
    std::vector<WindowEventKind> window_events;

    bool navigation_starting(std::string_view url) override {
        navigations.emplace_back(url);
        return allow_navigation(url);
    }
    NewWindowAnswer new_window(std::string_view url, const WindowFeatures&) override {
        new_windows.emplace_back(url);
        // Always Deny, so a page's window.open is recorded but opens nothing here.
        return NewWindowAnswer::Deny;
    }
    void page_load(PageLoadKind kind, std::string_view url) override {
        loads.push_back((kind == PageLoadKind::Started ? "started " : "finished ") + std::string(url));
    }
    void page_load_failed(std::string_view url) override { loads.push_back("failed " + std::string(url)); }
    bool download_requested(std::string_view url, std::string_view destination) override {
        download_requests.emplace_back(url, destination);
        return allow_download(url, destination);
    }
    void download_finished(std::string_view url, std::optional<std::string> path, bool success) override {
        downloads_finished.emplace_back(url, std::move(path), success);
    }
    void window_event(WindowEventKind kind) override { window_events.push_back(kind); }
    void web_message(std::string_view page_url, std::string_view body) override {
        message_pages.emplace_back(page_url);
        messages.emplace_back(body);
    }
    bool finished(const std::string& url) const {
        // Needs an exact match on "finished " plus the URL; a failed or redirected load never
        // satisfies it.
        return std::find(loads.begin(), loads.end(), "finished " + url) != loads.end();
    }
    int count(WindowEventKind kind) const {
        return static_cast<int>(std::count(window_events.begin(), window_events.end(), kind));
    }
};

// Builds a centred 640x480 shell-page window (minimum 400x300) that loads kPage. The init script
// sets window.__injected. The index page posts that value, so the message {"injected":"yes"} shows
// the script ran before the page's own script; otherwise JSON.stringify would drop the undefined
// field.
backend::WindowParams shell_window(std::string label, std::string title) {
    backend::WindowParams params;
    params.definition.label = std::move(label);
    params.definition.title = std::move(title);
    params.definition.width = 640;
    params.definition.height = 480;
    params.definition.min_width = 400;
    params.definition.min_height = 300;
    params.definition.center = true;
    params.start_url = kPage;
    params.shell_page = true;
    params.init_script = "window.__injected = 'yes';";
    return params;
}

GtkWindow* toplevel_titled(const std::string& title) {
    GtkWindow* found = nullptr;
    // The list must be freed, but the windows in it are not referenced by it, so only g_list_free
    // is called.
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        const char* t = gtk_window_get_title(window);
        // Keeps overwriting found, so the last matching window in the list wins; nullptr means
        // none has that title.
        if (t && title == t) found = window;
    }
    g_list_free(all);
    return found;
}

int toplevel_count() {
    int count = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next)
        if (gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL) ++count;
    g_list_free(all);
    return count;
}

// A key pressed and released, as the display delivers it to the window.
void press(GtkWindow* window, guint keyval) {
    GdkDisplay* display = gdk_display_get_default();
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event holds its own reference because gdk_event_free drops one. The window must already
    // be realized for gtk_widget_get_window to give a GdkWindow.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint found = 0;
    // Fills in a hardware keycode and group matching the keyval, for handlers that look at the
    // keycode. If the keymap has no entry, both stay 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &found) && found) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    // Gives the event a source device, the seat's keyboard, as events from the display carry one.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    // The same event is reused for the release, so press and release carry identical key data.
    event->key.type = GDK_KEY_RELEASE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

class WebKitGtkBackend : public ::testing::Test {
protected:
    // Each test gets a fresh backend, with prepare called with the loopback handler before init.
    // The index route is added afterwards; it is only asked for once a window loads.
    void SetUp() override {
        backend_ = backend::make_backend();
        ASSERT_TRUE(backend_->prepare(pages_));
        ASSERT_TRUE(backend_->init());
        pages_.page("/index.html",
                    "<!DOCTYPE html><title>page</title><script>"
                    "window.webkit.messageHandlers.tolvane.postMessage(JSON.stringify({injected: window.__injected}));"
                    "</script>");
    }

    // Creates the window and pumps the loop until its start URL reports a finished load. On a
    // creation failure it records a non-fatal failure with the error's message and returns
    // nullptr.
    std::unique_ptr<backend::NativeWindow> open(const backend::WindowParams& params, Recorder& events) {
        auto window = backend_->create_window(params, events);
        EXPECT_TRUE(window) << (window ? "" : window.error().message);
        if (!window) return nullptr;
        EXPECT_TRUE(pump_until([&] { return events.finished(params.start_url); })) << "no finished load";
        return std::move(*window);
    }

    // pages_ is declared before backend_, so it is destroyed after it. The handler passed to
    // prepare outlives the backend.
    Pages pages_;
    std::unique_ptr<backend::Backend> backend_;
};

TEST_F(WebKitGtkBackend, PostedTasksRunOnTheLoopInOrderAndTheLoopEndsWithTheQuitCode) {
    // run is called on this thread, so this is the thread every posted task must run on.
    const auto loop_thread = std::this_thread::get_id();
    std::vector<int> ran;
    // Starts true and is ANDed by each task, so one task run off the loop leaves it false for
    // good.
    bool on_loop = true;
    // Posts from a second thread while the loop runs. quit is itself posted after the 100 tasks,
    // so it runs only once they have all run.
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(backend_->post([&, i] {
                on_loop = on_loop && std::this_thread::get_id() == loop_thread;
                ran.push_back(i);
            }));
        EXPECT_TRUE(backend_->post([&] { backend_->quit(7); }));
    });
    // Blocks until quit; the result is the code given to quit.
    const int code = backend_->run([] {});
    // Joined after run returns. ran is written only by tasks on the loop, so reading it here
    // follows every write.
    poster.join();
    EXPECT_EQ(code, 7);
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(on_loop);
    EXPECT_FALSE(backend_->post([] {})) << "a post after the loop has ended must say so";
}

TEST_F(WebKitGtkBackend, ShellPageLoadsThroughTheLoopbackWithTheScriptInjectedAndTheMessageRoad) {
    Recorder events;
    auto window = open(shell_window("main", "picker"), events);
    ASSERT_TRUE(window);
    // The start page must have come through the loopback handler, not from anywhere else.
    ASSERT_FALSE(pages_.asked.empty());
    EXPECT_EQ(pages_.asked.front().host, "app.tolvane.internal");
    EXPECT_EQ(pages_.asked.front().target, "/index.html");
    EXPECT_EQ(events.navigations.front(), kPage);  // asked before the first load
    EXPECT_EQ(events.loads.front(), std::string("started ") + kPage);
    // The message is posted by the index page's script once it runs.
    ASSERT_TRUE(pump_until([&] { return !events.messages.empty(); }));
    EXPECT_EQ(events.messages.front(), R"({"injected":"yes"})");
    EXPECT_EQ(events.message_pages.front(), kPage);
    EXPECT_EQ(window->current_url(), kPage);
}

TEST_F(WebKitGtkBackend, WindowFollowsItsDefinition) {
    Recorder events;
    auto params = shell_window("main", "تولوان");
    // The same resource id and loader as the icon test, at 32x32, so the window icon can be
    // checked for width 32.
    params.icon = tolvane::shell::load_icon_resource(32512, 32, 32);
    ASSERT_TRUE(params.icon);
    auto window = open(params, events);
    GtkWindow* gtk = toplevel_titled("تولوان");
    ASSERT_NE(gtk, nullptr);
    // Size and position are read only once the window is mapped.
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(gtk, &width, &height);
    gtk_window_get_position(gtk, &x, &y);
    EXPECT_EQ(std::pair(width, height), std::pair(640, 480));
    // Centred on the 1280x800 Xvfb screen: ((1280-640)/2, (800-480)/2) = (320, 160).
    EXPECT_EQ(std::pair(x, y), std::pair((1280 - 640) / 2, (800 - 480) / 2));
    GdkPixbuf* icon = gtk_window_get_icon(gtk);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
}

TEST_F(WebKitGtkBackend, HiddenWindowAppearsOnShow) {
    Recorder events;
    auto params = shell_window("hidden", "hidden");
    params.definition.visible = false;
    auto window = open(params, events);
    GtkWindow* gtk = toplevel_titled("hidden");
    ASSERT_NE(gtk, nullptr);
    // Gives the loop 200ms to show the window if it were going to. Not visible afterwards means it
    // stayed hidden, not merely that it has not been shown yet.
    pump_for(200ms);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(gtk)));
    window->show();
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
}

TEST_F(WebKitGtkBackend, RefusedNavigationIsCancelledBeforeItsRequest) {
    pages_.page("/other.html", "<title>other</title>");
    Recorder events;
    // Refuses any URL containing "other"; kPage passes.
    events.allow_navigation = [](std::string_view url) { return url.find("other") == std::string_view::npos; };
    auto window = open(shell_window("main", "picker"), events);
    ASSERT_TRUE(window->eval("location.href = '/other.html'"));
    // The first page was asked before it started and again at its response.
    ASSERT_TRUE(pump_until([&] { return events.navigations.size() == 3; }));
    EXPECT_EQ(events.navigations.back(), "http://app.tolvane.internal/other.html");
    // The message comes back after the refused navigation was answered.
    ASSERT_TRUE(window->eval("window.webkit.messageHandlers.tolvane.postMessage(location.pathname)"));
    ASSERT_TRUE(pump_until([&] { return events.messages.size() == 2; }));
    // The page still reports /index.html, so the refused navigation left it in place.
    EXPECT_EQ(events.messages.back(), "/index.html");
    // The loopback never saw the refused target, so the cancel came before any request was sent.
    EXPECT_FALSE(pages_.was_asked("/other.html"));
    EXPECT_EQ(window->current_url(), kPage);
}

TEST_F(WebKitGtkBackend, PagesRequestsForWindowsReachTheHookAndOpenNothing) {
    Recorder events;
    auto window = open(shell_window("main", "picker"), events);
    // Counted after the first window is open, so only a window opened by the page could raise it.
    const int before = toplevel_count();
    ASSERT_TRUE(window->eval("window.open('/popup.html')"));
    ASSERT_TRUE(pump_until([&] { return !events.new_windows.empty(); }));
    EXPECT_EQ(events.new_windows.front(), "http://app.tolvane.internal/popup.html");
    // Waits a little longer so a second hook call or a late window would be caught.
    pump_for(200ms);
    EXPECT_EQ(events.new_windows.size(), 1u) << "asked once";
    EXPECT_EQ(toplevel_count(), before);
    EXPECT_FALSE(pages_.was_asked("/popup.html"));
}

TEST_F(WebKitGtkBackend, DestroyReportsDestroyedOnceAndTheWebViewIsGone) {
    Recorder events;
    auto window = open(shell_window("main", "picker"), events);
    // Called twice to show that a second destroy adds no second Destroyed report.
    window->destroy();
    window->destroy();
    EXPECT_EQ(events.count(WindowEventKind::Destroyed), 1);
    EXPECT_EQ(toplevel_titled("picker"), nullptr);
    // After destroy, eval fails and current_url is empty, with no web view behind them.
    EXPECT_FALSE(window->eval("1"));
    EXPECT_EQ(window->current_url(), "");
    // Releasing an already destroyed window reports nothing further.
    window.reset();
    EXPECT_EQ(events.count(WindowEventKind::Destroyed), 1);
}

TEST_F(WebKitGtkBackend, BrowserKeysFollowTheWindowSetting) {
    // The page sees the key and leaves it alone; only the window's setting decides what follows.
    pages_.page("/keys.html",
                "<!DOCTYPE html><title>keys</title><script>addEventListener('keydown', event => "
                "window.webkit.messageHandlers.tolvane.postMessage(event.key))</script>");
    // Runs once with browser keys on and once off. Each pass opens its own window titled "keys"
    // and destroys it at the end, so the next pass finds only its own window.
    for (bool keys : {true, false}) {
        SCOPED_TRACE(keys ? "on" : "off");
        Recorder events;
        auto params = shell_window("main", "keys");
        params.start_url = "http://app.tolvane.internal/keys.html";
        params.definition.browser_accelerator_keys = keys;
        auto window = open(params, events);
        ASSERT_TRUE(window);
        // Taken after the page has loaded, so any later request is caused by the key.
        const auto asked = pages_.asked.size();
        // F5 is the browser's reload key.
        press(toplevel_titled("keys"), GDK_KEY_F5);
        ASSERT_TRUE(pump_until([&] { return !events.messages.empty(); }));
        EXPECT_EQ(events.messages.front(), "F5");
        if (keys) {
            // With the setting on, the key reloads the page, which shows up as a fresh request for
            // /keys.html.
            ASSERT_TRUE(pump_until([&] { return pages_.asked.size() > asked; }));
            EXPECT_EQ(pages_.asked.back().target, "/keys.html") << "reloaded";
        } else {
            // With it off, 500ms pass with no new request.
            pump_for(500ms);
            EXPECT_EQ(pages_.asked.size(), asked) << "nothing beyond what the page does";
        }
        window->destroy();
    }
}

TEST_F(WebKitGtkBackend, CloseRequestIsNotRefused) {
    Recorder events;
    auto window = open(shell_window("main", "picker"), events);
    GtkWindow* gtk = toplevel_titled("picker");
    ASSERT_NE(gtk, nullptr);
    gtk_window_close(gtk);  // what the window manager's close button does
    ASSERT_TRUE(pump_until([&] { return events.count(WindowEventKind::Destroyed) == 1; }));
    // The close is reported once, and Destroyed comes last among the events.
    EXPECT_EQ(events.count(WindowEventKind::CloseRequested), 1);
    EXPECT_EQ(events.window_events.back(), WindowEventKind::Destroyed);
}

TEST_F(WebKitGtkBackend, ReleasedWindowGoesWithoutReports) {
    Recorder events;
    auto window = open(shell_window("main", "picker"), events);
    // Released without destroy: the window goes at once, and even 100ms of pumping brings no
    // Destroyed report.
    window.reset();
    EXPECT_EQ(toplevel_titled("picker"), nullptr);
    pump_for(100ms);
    EXPECT_EQ(events.count(WindowEventKind::Destroyed), 0);
}

TEST_F(WebKitGtkBackend, DownloadsAreProposedInTheDownloadsFolderAndFollowTheAnswer) {
    const fs::path downloads = DisplayEnvironment::home() / "Downloads";
    fs::create_directories(downloads);
    // $HOME resolves to the temporary home set in DisplayEnvironment, so downloads land in
    // home/Downloads.
    std::ofstream(DisplayEnvironment::home() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // Both routes answer as attachments, so navigating to them becomes a download named by
    // Content-Disposition.
    for (std::string name : {"kept.json", "dropped.json"})
        pages_.routes["/" + name] = backend::HttpResponse{
            200, {{"Content-Type", "application/octet-stream"},
                  {"Content-Disposition", "attachment; filename=\"" + name + "\""}}, "{}"};
    Recorder events;
    // Only URLs containing "kept" are accepted.
    events.allow_download = [](std::string_view url, auto) { return url.find("kept") != std::string_view::npos; };
    auto window = open(shell_window("main", "picker"), events);
    ASSERT_TRUE(window->eval("location.href = '/kept.json'"));
    // The test waits for the first download to finish before starting the second, so entries 0 and
    // 1 have a fixed order.
    ASSERT_TRUE(pump_until([&] { return events.downloads_finished.size() == 1; }));
    ASSERT_TRUE(window->eval("location.href = '/dropped.json'"));
    ASSERT_TRUE(pump_until([&] { return events.downloads_finished.size() == 2; }));

    ASSERT_EQ(events.download_requests.size(), 2u);
    // The proposed destination is the downloads folder plus the attachment's filename, for both
    // the kept and the dropped file.
    EXPECT_EQ(events.download_requests[0].second, (downloads / "kept.json").string());
    EXPECT_EQ(events.download_requests[1].second, (downloads / "dropped.json").string());
    EXPECT_EQ(events.downloads_finished[0],
              std::make_tuple(std::string("http://app.tolvane.internal/kept.json"),
                              std::optional<std::string>((downloads / "kept.json").string()), true));
    // The refused download is still reported as finished, with success false.
    EXPECT_FALSE(std::get<2>(events.downloads_finished[1]));
    EXPECT_TRUE(fs::exists(downloads / "kept.json"));
    EXPECT_FALSE(fs::exists(downloads / "dropped.json"));
    EXPECT_EQ(window->current_url(), kPage);  // a download is not a navigation away
}

TEST_F(WebKitGtkBackend, FoldersComeFromTheXdgSettingsAndAMovedDownloadsFolderIsFollowed) {
    const fs::path dirs = DisplayEnvironment::home() / "config" / "user-dirs.dirs";
    // The file is rewritten between the two calls. The test expects the second call to see the new
    // folder, not a value read once.
    std::ofstream(dirs) << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    EXPECT_EQ(backend_->downloads_dir(), (DisplayEnvironment::home() / "Fetched").string());
    std::ofstream(dirs) << "XDG_DOWNLOAD_DIR=\"$HOME/Elsewhere\"\n";
    EXPECT_EQ(backend_->downloads_dir(), (DisplayEnvironment::home() / "Elsewhere").string());
    // local_data_dir follows XDG_DATA_HOME as set by DisplayEnvironment.
    EXPECT_EQ(backend_->local_data_dir(), (DisplayEnvironment::home() / "data").string());
}

TEST(WebKitGtkIcon, DecodedAndScaledToTheAskedSize) {
    auto [width, height] = tolvane::shell::system_icon_metric();
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    for (int size : {16, 48, 256}) {
        auto icon = tolvane::shell::load_icon_resource(32512, size, size);
        ASSERT_TRUE(icon) << size;
        EXPECT_EQ(icon->width, static_cast<std::uint32_t>(size));
        // Four bytes per pixel: 16 gives 1024, 48 gives 9216, and 256 gives 262144.
        EXPECT_EQ(icon->rgba.size(), static_cast<std::size_t>(size * size * 4));
        std::set<std::uint8_t> alphas;
        // Every fourth byte, starting at index 3, is an alpha value.
        for (std::size_t i = 3; i < icon->rgba.size(); i += 4) alphas.insert(icon->rgba[i]);
        EXPECT_TRUE(alphas.contains(255)) << "an icon with no opaque pixel";
    }
    // An unknown id and a zero width each give no icon.
    EXPECT_FALSE(tolvane::shell::load_icon_resource(1, 32, 32));
    EXPECT_FALSE(tolvane::shell::load_icon_resource(32512, 0, 32));
}

// Where the program looks for its web-process modules, for an executable in a folder of its own.
TEST(WebProcessModules, BesideTheExecutableOrWhereAnInstallPutsThem) {
    // Named by process id, so separate processes running this test do not share the folder.
    const fs::path root = fs::temp_directory_path() / ("tolvane-modules-" + std::to_string(getpid()));
    // Joined onto the executable's folder in the same way as "web-process", both when files are
    // made and when the result is compared.
    const fs::path installed = fs::path(TOLVANE_INSTALLED_WEB_PROCESS_MODULES);
    constexpr const char* kModule = "libtolvane_top_frame_guard.so";
    // File is a regular module file, Link is a symlink to a real file elsewhere, and Folder is a
    // directory bearing the module's name.
    enum class Put { File, Link, Folder };
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, Put>> modules;  // relative to the executable's folder
        // The expected folder relative to the executable's folder, or nullopt when nothing should
        // be found.
        std::optional<fs::path> found;
    };
    // The one beside the executable wins over the installed one. A link or a folder in its place
    // does not count, and a link beside it falls through to an installed file.
    const std::vector<Case> cases = {
        {"in the build tree or a moved copy", {{"web-process", Put::File}}, fs::path("web-process")},
        {"installed", {{installed, Put::File}}, installed},
        {"both: the one beside wins", {{"web-process", Put::File}, {installed, Put::File}}, fs::path("web-process")},
        {"none", {}, std::nullopt},
        {"a link in its place", {{"web-process", Put::Link}}, std::nullopt},
        {"a folder in its place", {{"web-process", Put::Folder}}, std::nullopt},
        {"a link beside, the file installed", {{"web-process", Put::Link}, {installed, Put::File}}, installed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left behind.
        fs::remove_all(root);
        const fs::path bin = root / "prefix" / "bin";
        fs::create_directories(bin);
        // An empty file standing in for the executable; only its path is passed on.
        std::ofstream(bin / "tolvane") << "";
        for (const auto& [folder, put] : c.modules) {
            // Normalized so an installed path containing ".." names a single folder to create.
            const fs::path dir = (bin / folder).lexically_normal();
            fs::create_directories(dir);
            if (put == Put::File) std::ofstream(dir / kModule) << "module";
            if (put == Put::Folder) fs::create_directory(dir / kModule);
            if (put == Put::Link) {
                // The link points at a real file, so link cases differ from File only in being a
                // link.
                std::ofstream(root / "elsewhere.so") << "module";
                fs::create_symlink(root / "elsewhere.so", dir / kModule);
            }
        }
        auto got = tolvane::shell::webkitgtk::web_process_modules((bin / "tolvane").string());
        if (!c.found) {
            EXPECT_FALSE(got.has_value()) << *got;
            continue;
        }
        ASSERT_TRUE(got.has_value());
        // Both sides are made canonical, so different spellings of the same folder compare equal;
        // both paths must exist.
        EXPECT_EQ(fs::canonical(*got), fs::canonical(bin / *c.found));
    }
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
    return RUN_ALL_TESTS();
}
