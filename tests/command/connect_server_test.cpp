// `connect_server` end to end on the headless backend: the picker page calls, the office window
// opens with its settings and rules, the wait ends by a load, a close, the closing of the signal
// or the deadline, and the picker hears when a connected office window goes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "address_rules.hpp"
#include "connect_server.hpp"
#include "messages.hpp"
#include "office_shell.hpp"
#include "office_window.hpp"

namespace tolvane::context {
// gtest finds this PrintTo by argument-dependent lookup in the type's own namespace and uses it
// when an EXPECT_EQ on two definitions fails. It prints only some of the fields, so the trailing
// "..." marks that the output is partial. A missing minimum size is printed as -1.
void PrintTo(const WindowDefinition& d, std::ostream* os) {
    *os << "{label " << d.label << ", create " << d.create << ", url " << d.url.value << ", title "
        << d.title << ", size " << d.width << "x" << d.height << ", min " << d.min_width.value_or(-1)
        << "x" << d.min_height.value_or(-1) << ", center " << d.center << ", visible " << d.visible
        << ", incognito " << d.incognito << ", ...}";
}
}  // namespace tolvane::context

namespace tolvane::testing {
namespace {

using namespace std::chrono_literals;
using Stage = command_seams::Stage;
using Strings = std::vector<std::string>;

// Copies a string_view into an owned std::string. This lets the string_view constants sit on
// either side of EXPECT_EQ with a std::string, or be joined with + when building expected titles.
std::string text(std::string_view s) { return std::string(s); }

// The cloud office's origin, read off the configured URL by hand: it ends in "/cloud/".
std::string cloud_origin() {
    // If the configured URL does not end in this path, the EXPECT fails but the function still
    // returns. It then cuts the same seven characters off whatever the URL holds.
    constexpr std::string_view path = "/cloud/";
    EXPECT_TRUE(CLOUD_OFFICE_URL.ends_with(path));
    // For a URL of the form X + "/cloud/", the result is X, with no trailing slash. That matches
    // the form the command replies with.
    return text(CLOUD_OFFICE_URL.substr(0, CLOUD_OFFICE_URL.size() - path.size()));
}

// One row of the success table: the kind and origin sent by the picker, the payload the reply must
// carry, and the title the window must get.
struct Opened {
    std::string kind;
    std::string origin;
    std::string reply;
    std::string title;
    std::string start_url;  // the address the window opens
    std::string loaded_at;  // where the engine reports the finished load
};

std::vector<Opened> opened_cases() {
    const auto cloud = cloud_origin();
    return {
        {"hosted", "", cloud, "ابری · " + cloud, text(CLOUD_OFFICE_URL), cloud + "/login?next=%2F"},
        {"organization", "https://127.0.0.1", "https://127.0.0.1", "خودمیزبان · https://127.0.0.1",
         "https://127.0.0.1/", "https://127.0.0.1/"},
        {"organization", "https://127.0.0.1:8443/", "https://127.0.0.1:8443",
         "خودمیزبان · https://127.0.0.1:8443", "https://127.0.0.1:8443/",
         "https://127.0.0.1:8443/office/?a=1#b"},
        {"organization", "https://[::1]:9443", "https://[::1]:9443", "خودمیزبان · https://[::1]:9443",
         "https://[::1]:9443/", "https://[::1]:9443/"},
        {"organization", "https://LocalHost:443", "https://localhost", "خودمیزبان · https://localhost",
         "https://localhost/", "https://localhost:443/"},
        // The reply is the ASCII form of the origin.
        {"organization", "https://دفتر.example:8443", "https://xn--pgbjh6d.example:8443",
         "خودمیزبان · https://xn--pgbjh6d.example:8443", "https://xn--pgbjh6d.example:8443/",
         "https://xn--pgbjh6d.example:8443/"},
    };
}

// The whole definition is compared with EXPECT_EQ. Every field not assigned here must therefore
// equal its value in a default-constructed WindowDefinition for the tests to pass.
context::WindowDefinition office_definition(const Opened& c) {
    context::WindowDefinition d;  // the shell's defaults for everything not set below
    d.label = "company";
    d.create = false;
    d.url = {context::PageRef::Kind::External, c.start_url};
    d.title = c.title;
    d.width = 1420;
    d.height = 900;
    d.min_width = 900;
    d.min_height = 620;
    d.center = true;
    d.visible = true;
    d.incognito = true;
    return d;
}

// Adds refusal checks and a one-call connect to the OfficeShell fixture. The fixture supplies
// invoke, driver, app, answer and the event counters.
class ConnectServer : public OfficeShell {
protected:
    // Blocks on the reply through answer(), then requires a refusal whose payload is exactly the
    // given message text.
    void expect_refused(std::future<Answer> reply, std::string_view message) {
        auto [ok, payload] = answer(reply);
        EXPECT_FALSE(ok);
        EXPECT_EQ(payload, text(message));
    }

    // Opens the office at 127.0.0.1 and waits for the success.
    void open_office() {
        // The load is reported only after await_window has seen the window. Until finish_load
        // runs, the reply stays pending.
        auto reply = invoke("organization", "https://127.0.0.1");
        await_window("company");
        driver().finish_load("company", "https://127.0.0.1/");
        auto [ok, payload] = answer(reply);
        // Being an ASSERT inside a void helper, a failure here returns from open_office only; the
        // calling test goes on.
        ASSERT_TRUE(ok) << payload;
    }

    // Returns a copy of the record, so a test that wants later state must call it again. That is
    // why the eventually lambdas call record() on every try.
    shell::headless::WindowRecord record(const std::string& label) { return *driver().window(label); }
    // The picker window is the one labelled "main"; call_directly uses this handle as the calling
    // window.
    shell::WebviewWindow picker() { return *app().get_webview_window("main"); }
};

TEST_F(ConnectServer, OpensTheOfficeAndRepliesWithItsOrigin) {
    // All cases run in one fixture. Each office is closed at the end of its case, because a live
    // "company" window makes the next call refuse with MSG_CLOSE_OFFICE_FIRST.
    for (const auto& c : opened_cases()) {
        SCOPED_TRACE(c.kind + " " + c.origin);
        auto reply = invoke(c.kind, c.origin);
        auto office = await_window("company");
        // On a mismatch, the PrintTo above shows both definitions.
        EXPECT_EQ(office.params.definition, office_definition(c));
        EXPECT_EQ(office.params.start_url, c.start_url);
        EXPECT_FALSE(office.params.shell_page);
        EXPECT_TRUE(office.params.data_directory.empty());
        // The origin its rule keeps at the top: the one the reply names.
        EXPECT_EQ(office.params.top_level_origin, c.reply);
        // Its first navigation passes its own rule.
        EXPECT_TRUE(eventually([&] { return record("company").url == c.start_url; }));
        // The reply must still be pending 50 ms after the first navigation. The answer is held
        // until the load finishes, not sent when the window is built.
        EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout) << "answered before the load";

        // loaded_at may differ from start_url, as for the hosted login page. It still counts
        // because its origin is the one the reply names.
        driver().finish_load("company", c.loaded_at);
        auto [ok, payload] = answer(reply);
        EXPECT_TRUE(ok);
        EXPECT_EQ(payload, c.reply);

        office = record("company");
        // Show and then focus are asked only after the successful load, and in that order.
        EXPECT_EQ(office.requests, (Strings{"show", "focus"}));
        EXPECT_FALSE(office.destroyed);

        // Closing it tells the picker page, once, and brings the picker forward.
        const int events_before = disconnected_events();
        const int focus_before = record("main").focus_calls;
        driver().close("company");
        EXPECT_EQ(disconnected_events(), events_before + 1);
        // The disconnect event is counted straight after the close. The picker's focus goes
        // through the loop, so it is polled.
        EXPECT_TRUE(eventually([&] { return record("main").focus_calls == focus_before + 1; }));
        EXPECT_TRUE(is_live("main"));
    }
}

TEST_F(ConnectServer, RefusesTheChoiceBeforeAnyWindow) {
    struct Case {
        std::string kind, origin;
        std::string_view message;
    };
    // Kinds must match "hosted" or "organization" exactly: no capitals and no trimming. A hosted
    // call must send an empty origin, and even one space is refused. An organization origin must
    // be https, with no path, user, port 0 or the picker's own host.
    const std::vector<Case> cases = {
        {"Hosted", "", MSG_CHOOSE_KIND},
        {"HOSTED", "", MSG_CHOOSE_KIND},
        {"Organization", "https://127.0.0.1", MSG_CHOOSE_KIND},
        {"hosted ", "", MSG_CHOOSE_KIND},
        {" organization", "https://127.0.0.1", MSG_CHOOSE_KIND},
        {"", "", MSG_CHOOSE_KIND},
        {"cloud", "", MSG_CHOOSE_KIND},
        {"hosted", "https://127.0.0.1", MSG_OFFICE_ADDRESS},
        {"hosted", " ", MSG_OFFICE_ADDRESS},
        {"organization", "", MSG_OFFICE_ADDRESS},
        {"organization", "http://127.0.0.1", MSG_OFFICE_ADDRESS},
        {"organization", "https://127.0.0.1/office", MSG_OFFICE_ADDRESS},
        {"organization", "https://user@127.0.0.1", MSG_OFFICE_ADDRESS},
        {"organization", "https://127.0.0.1:0", MSG_OFFICE_ADDRESS},
        {"organization", "https://app.tolvane.internal", MSG_OFFICE_ADDRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("kind `" + c.kind + "` origin `" + c.origin + "`");
        expect_refused(invoke(c.kind, c.origin), c.message);
    }
    // None of the refused choices left an office window behind.
    EXPECT_FALSE(driver().window("company").has_value());
}

TEST_F(ConnectServer, ArgumentsAreReadLikeTheBridgeReadsThem) {
    // Which argument the bridge names, in its order: kind, then origin.
    struct Case {
        nlohmann::json args;
        std::string failing_key;
    };
    // Each case names the argument the bridge reports. Kind is read first, so its error wins even
    // when origin is also wrong. The last case shows that a kind of the right type, but an unknown
    // value, lets the origin type be read next. Both types are read before the kind's value is
    // tested.
    const std::vector<Case> cases = {
        {nlohmann::json::object(), "kind"},
        {{{"origin", ""}}, "kind"},
        {{{"kind", nullptr}, {"origin", 5}}, "kind"},
        {{{"kind", 1}, {"origin", ""}}, "kind"},
        {{{"kind", nlohmann::json::array({"hosted"})}, {"origin", ""}}, "kind"},
        {{{"kind", "hosted"}}, "origin"},
        {{{"kind", "hosted"}, {"origin", false}}, "origin"},
        {{{"kind", "not a kind"}, {"origin", nlohmann::json::object()}}, "origin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // A throwaway call built with the same arguments yields the bridge's own error text. The
        // expected message therefore follows string_arg rather than a copied string.
        shell::CommandCall probe{"connect_server", std::nullopt, c.args, shell::Reply([](bool, nlohmann::json) {}), {}};
        expect_refused(invoke_args(c.args), probe.string_arg(c.failing_key).error());
    }
    // The calling window comes first of all.
    shell::CommandCall probe{"connect_server", std::nullopt, {}, shell::Reply([](bool, nlohmann::json) {}), {}};
    // With no calling window and a kind of the wrong type, the refusal names the calling window.
    // That check runs before any argument is read.
    auto reply = call_directly(std::nullopt, {{"kind", 1}});
    expect_refused(std::move(reply), probe.calling_window().error());
}

TEST_F(ConnectServer, OnlyThePickerPageInMainMayCall) {
    // With a kind that is not valid, a call past the page check would get MSG_CHOOSE_KIND. Getting
    // MSG_OFFICE_NOT_OPENED instead shows the page check refused it.
    const nlohmann::json bad_kind = {{"kind", "bogus"}, {"origin", ""}};

    // Another window, even on the picker page's address.
    auto other = shell::WebviewWindowBuilder(app(), "other",
                                             {*url::Url::parse("http://app.tolvane.internal/index.html")})
                     .build();
    ASSERT_TRUE(other);
    // A window other than "main" is refused even on the picker's address, and with the same
    // message as any other failed opening.
    expect_refused(call_directly(*other, bad_kind), MSG_OFFICE_NOT_OPENED);

    // The window `main` on any other address, or on one that does not parse.
    for (const char* address : {"https://127.0.0.1/", "http://app.tolvane.internal/index.html?",
                                "http://app.tolvane.internal/#", "http://app.tolvane.internal:8080/",
                                "http://app.tolvane.internal/other.html", "about:blank", ""}) {
        SCOPED_TRACE(address);
        // The match is exact: an empty query mark, an empty fragment mark, another port or another
        // file all fail. So do an address that does not parse and an empty one.
        driver().finish_load("main", address);
        expect_refused(call_directly(picker(), bad_kind), MSG_OFFICE_NOT_OPENED);
    }
    // Back on the picker page, the same call reaches the test of the kind.
    driver().finish_load("main", text(PICKER_PAGE));
    // Both PICKER_PAGE and the bare root of the picker host pass the check.
    expect_refused(call_directly(picker(), bad_kind), MSG_CHOOSE_KIND);
    driver().finish_load("main", "http://app.tolvane.internal/");
    expect_refused(call_directly(picker(), bad_kind), MSG_CHOOSE_KIND);

    // A picker window that has gone cannot tell its address.
    auto gone = picker();
    driver().close("main");
    expect_refused(call_directly(gone, bad_kind), MSG_OFFICE_NOT_OPENED);
    EXPECT_FALSE(driver().window("company").has_value());
}

TEST_F(ConnectServer, AnOpenOfficeIsFocusedAndLeftAsItIs) {
    open_office();
    const auto before = record("company");

    struct Case {
        std::string kind, origin;
        std::string_view message;
        bool focuses;
    };
    // Each call that passes validation finds the open office, asks it for focus and refuses. This
    // includes a call for the same origin, so a repeated connect does not reuse or reload the
    // window.
    const std::vector<Case> cases = {
        {"organization", "https://127.0.0.2:8443", MSG_CLOSE_OFFICE_FIRST, true},
        {"hosted", "", MSG_CLOSE_OFFICE_FIRST, true},
        {"organization", "https://127.0.0.1", MSG_CLOSE_OFFICE_FIRST, true},
        // The kind and the address are tested before the look-up.
        {"hosted", "https://127.0.0.2", MSG_OFFICE_ADDRESS, false},
        {"Hosted", "", MSG_CHOOSE_KIND, false},
    };
    // The office already holds "show" and "focus" from open_office; each focusing case adds one
    // more "focus".
    Strings requests = before.requests;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.origin);
        expect_refused(invoke(c.kind, c.origin), c.message);
        if (c.focuses) requests.push_back("focus");
        // Polling waits for the posted focus; the exact comparison after it shows that nothing
        // beyond that one focus was asked.
        EXPECT_TRUE(eventually([&] { return record("company").requests == requests; }));
        const auto now = record("company");
        EXPECT_EQ(now.requests, requests);
        EXPECT_EQ(now.url, before.url);
        EXPECT_EQ(now.params.definition, before.params.definition);
        EXPECT_FALSE(now.destroyed);
    }
    EXPECT_TRUE(is_live("company"));
}

TEST_F(ConnectServer, AWindowThatCannotBeBuilt) {
    // The fixture is restarted because fail_create has to be set before the backend starts.
    stop();
    shell::headless::Options options;
    // The backend refuses to build a window labelled "company", so the builder's failure path
    // runs.
    options.fail_create = {"company"};
    start(options);
    expect_refused(invoke("organization", "https://127.0.0.1"), MSG_OFFICE_NOT_OPENED);
    EXPECT_FALSE(driver().window("company").has_value());
    EXPECT_FALSE(app().get_webview_window("company").has_value());
    EXPECT_TRUE(is_live("main"));
}

TEST_F(ConnectServer, ClosedWhileLoading) {
    StageGate gate;
    auto reply = invoke("organization", "https://127.0.0.1");
    // The gate makes sure the window exists and the wait has begun before the load starts and the
    // window closes.
    ASSERT_TRUE(gate.passed(Stage::WaitBegins));
    driver().start_load("company", "https://127.0.0.1/");
    driver().close("company");
    // A close during the wait gives MSG_OFFICE_NOT_OPENED. The window was never shown, and no
    // disconnect event is sent because it never connected.
    expect_refused(std::move(reply), MSG_OFFICE_NOT_OPENED);
    EXPECT_EQ(record("company").show_calls, 0);
    EXPECT_EQ(disconnected_events(), 0);
    // A new call may open a new window.
    open_office();
}

TEST_F(ConnectServer, NoLoadInTimeDestroysTheWindow) {
    // With the deadline shortened to 150 ms, the refusal arrives no earlier than that. The only
    // request the window ever gets is its destruction.
    command_seams::office_load_timeout = 150ms;
    const auto began = std::chrono::steady_clock::now();
    auto reply = invoke("organization", "https://127.0.0.1:8443");
    expect_refused(std::move(reply), MSG_CONNECT_FAILED);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
    EXPECT_TRUE(eventually([&] { return record("company").destroyed; }));
    EXPECT_EQ(record("company").requests, (Strings{"destroy"}));
    EXPECT_FALSE(is_live("company"));
    EXPECT_EQ(disconnected_events(), 0);
}

TEST_F(ConnectServer, LoadsThatDoNotCount) {
    command_seams::office_load_timeout = 400ms;
    StageGate gate;
    auto reply = invoke("organization", "https://127.0.0.1:8443");
    ASSERT_TRUE(gate.passed(Stage::WaitBegins));
    // A load that starts at the office address does not end the wait; only a finished one at the
    // same origin would.
    driver().start_load("company", "https://127.0.0.1:8443/");
    // Each of these differs from the office origin in host, scheme, port or user part, even a
    // password alone, or is not an http page at all. None of them ends the wait, so the 400 ms
    // deadline refuses the call.
    for (const char* elsewhere : {"https://127.0.0.2:8443/", "http://127.0.0.1:8443/", "https://127.0.0.1/",
                                  "https://127.0.0.1:8444/", "https://user@127.0.0.1:8443/",
                                  "https://:pw@127.0.0.1:8443/", "wss://127.0.0.1:8443/", "about:blank"})
        driver().finish_load("company", elsewhere);
    expect_refused(std::move(reply), MSG_CONNECT_FAILED);
    EXPECT_TRUE(eventually([&] { return record("company").destroyed; }));
}

TEST_F(ConnectServer, SignalThatClosesWithoutAnItem) {
    // Gone before `office_closed_early` is attached: both senders go without a word. The default
    // wait of a minute shows that the closing, not the deadline, ended it.
    StageGate gate;
    // The close runs at OfficeBuilt, before the wait exists. The result is MSG_CONNECT_FAILED,
    // unlike the MSG_OFFICE_NOT_OPENED of a close during the wait.
    gate.on(Stage::OfficeBuilt, [this] { driver().close("company"); });
    auto reply = invoke("organization", "https://127.0.0.1");
    expect_refused(std::move(reply), MSG_CONNECT_FAILED);
    EXPECT_EQ(disconnected_events(), 0);
}

TEST_F(ConnectServer, LoadsBeforeTheWaitEndItAtOnce) {
    // More loads than the signal holds, all before the wait looks.
    StageGate gate;
    // Six finished loads are queued before the wait looks. The single show and focus that follow
    // show the extra loads neither block the wait nor repeat the show.
    gate.on(Stage::WaitBegins, [this] {
        for (int i = 0; i < 6; ++i) driver().finish_load("company", "https://127.0.0.1/");
    });
    auto reply = invoke("organization", "https://127.0.0.1");
    auto [ok, payload] = answer(reply);
    EXPECT_TRUE(ok);
    EXPECT_EQ(payload, "https://127.0.0.1");
    EXPECT_EQ(record("company").requests, (Strings{"show", "focus"}));
}

TEST_F(ConnectServer, AFirstLoadThatFinishesByItself) {
    // The backend is restarted with finish_external_loads set. It then finishes external loads by
    // itself, so the test never calls finish_load.
    stop();
    shell::headless::Options options;
    options.finish_external_loads = true;
    start(options);
    auto reply = invoke("hosted", "");
    auto [ok, payload] = answer(reply);
    EXPECT_TRUE(ok);
    EXPECT_EQ(payload, cloud_origin());
    EXPECT_EQ(record("company").requests, (Strings{"show", "focus"}));
}

TEST_F(ConnectServer, AWindowThatCannotBeShown) {
    // The loop takes no more requests by the time the load is in: show fails, focus is not asked.
    StageGate gate;
    // Posts are refused inside the gate, before the load is reported. The show that the load
    // triggers then cannot reach the window.
    gate.on(Stage::WaitBegins, [this] {
        driver().refuse_posts();
        driver().finish_load("company", "https://127.0.0.1/");
    });
    // The call carries the picker handle and the arguments directly.
    auto reply = call_directly(picker(), {{"kind", "organization"}, {"origin", "https://127.0.0.1"}});
    // A connection whose window cannot be shown is refused as not opened, and neither a show nor a
    // focus is recorded.
    expect_refused(std::move(reply), MSG_OFFICE_NOT_OPENED);
    EXPECT_EQ(record("company").show_calls, 0);
    EXPECT_EQ(record("company").focus_calls, 0);
}

TEST_F(ConnectServer, AFirstLoadThatFailsIsAFailedConnection) {
    // The engine tells of the failure before it finishes the load at the failed address, where
    // it shows its error page; the failure is what counts, whether the wait has begun or not.
    for (bool before_the_wait : {false, true}) {
        SCOPED_TRACE(before_the_wait ? "before the wait" : "during the wait");
        StageGate gate;
        const std::string office = "https://127.0.0.1:8443/";
        // Before the wait, the failure is reported from inside the gate. During the wait, it is
        // reported after the gate has passed.
        if (before_the_wait) gate.on(Stage::WaitBegins, [&] { driver().fail_load("company", office); });
        auto reply = invoke("organization", "https://127.0.0.1:8443");
        ASSERT_TRUE(gate.passed(Stage::WaitBegins));
        if (!before_the_wait) driver().fail_load("company", office);
        expect_refused(std::move(reply), MSG_CONNECT_FAILED);
        EXPECT_TRUE(eventually([&] { return record("company").destroyed; }));
        // As with the deadline, a failed first load leaves destroy as the only request and sends
        // no disconnect event.
        EXPECT_EQ(record("company").requests, (Strings{"destroy"}));
        EXPECT_FALSE(is_live("company"));
        EXPECT_EQ(disconnected_events(), 0);
    }
}

TEST_F(ConnectServer, AFailedLoadAfterTheConnectionChangesNothing) {
    open_office();
    const auto office_before = record("company");
    const auto picker_before = record("main");
    // Once connected, a failed load is ignored: no request is made, no script is run in the picker
    // and no event is sent.
    driver().fail_load("company", "https://127.0.0.1/next");
    EXPECT_EQ(record("company").requests, office_before.requests);
    EXPECT_TRUE(is_live("company"));
    EXPECT_EQ(record("main").evals, picker_before.evals);
    EXPECT_EQ(disconnected_events(), 0);
}

TEST_F(ConnectServer, BothWindowsKeepTheBrowserKeys) {
    open_office();
    // Both the picker and the office keep the browser's accelerator keys, while zoom hotkeys are
    // off in both.
    for (const char* label : {"main", "company"}) {
        SCOPED_TRACE(label);
        const auto& definition = record(label).params.definition;
        EXPECT_TRUE(definition.browser_accelerator_keys);
        EXPECT_FALSE(definition.zoom_hotkeys_enabled);
    }
}

TEST_F(ConnectServer, LaterLoadsChangeNothing) {
    open_office();
    const auto office_before = record("company");
    const auto picker_before = record("main");
    for (int i = 0; i < 6; ++i) driver().finish_load("company", "https://127.0.0.1/next");
    driver().finish_load("company", "https://127.0.0.2/");
    // A CloseRequested event alone does not close the window. The record stays not destroyed and
    // the picker is neither told nor focused.
    for (auto kind : {shell::WindowEventKind::Resized, shell::WindowEventKind::Moved,
                      shell::WindowEventKind::Focused, shell::WindowEventKind::DragDrop,
                      shell::WindowEventKind::CloseRequested})
        driver().window_event("company", kind);
    const auto office_after = record("company");
    EXPECT_EQ(office_after.requests, office_before.requests);
    EXPECT_FALSE(office_after.destroyed);
    EXPECT_EQ(record("main").evals, picker_before.evals);
    EXPECT_EQ(record("main").focus_calls, picker_before.focus_calls);
}

TEST_F(ConnectServer, PickerGoneBeforeTheOffice) {
    // Another window keeps the loop running, so that the records can still be read.
    open_office();
    ASSERT_TRUE(shell::WebviewWindowBuilder(app(), "other", {*url::Url::parse("https://127.0.0.1/")}).build());
    const auto picker_before = record("main");
    driver().close("main");
    driver().close("company");
    // The picker is gone, so closing the office runs no script in it.
    EXPECT_EQ(record("main").evals, picker_before.evals);
    // The focus request was posted; one more round through the loop has carried it out.
    driver().on_main([] {});
    EXPECT_EQ(record("main").focus_calls, picker_before.focus_calls);
    // stop() must report 0 once the extra window has kept the loop alive through both closes.
    EXPECT_EQ(stop(), 0);

    // With the office window last, its closing ends the program.
    start({});
    open_office();
    driver().close("main");
    EXPECT_TRUE(is_live("company"));
    driver().close("company");
    EXPECT_EQ(stop(), 0);
}

TEST_F(ConnectServer, OverlappingCalls) {
    // No lock of the command's own: one call gets the window, the other finds it or loses the
    // label to it.
    auto first = invoke("organization", "https://127.0.0.1");
    auto second = invoke("organization", "https://127.0.0.1");
    await_window("company");
    driver().finish_load("company", "https://127.0.0.1/");
    // Both replies are collected before counting, since either call may be the one that connects.
    std::vector<Answer> answers = {answer(first), answer(second)};
    int successes = 0;
    for (const auto& [ok, payload] : answers) {
        if (ok) {
            ++successes;
            EXPECT_EQ(payload, "https://127.0.0.1");
        } else {
            // The losing call either finds the office and is asked to close it first, or loses the
            // label while building and is refused as not opened.
            EXPECT_TRUE(payload == text(MSG_CLOSE_OFFICE_FIRST) || payload == text(MSG_OFFICE_NOT_OPENED))
                << payload;
        }
    }
    EXPECT_EQ(successes, 1);
    EXPECT_TRUE(is_live("company"));
    EXPECT_FALSE(record("company").destroyed);
}

struct TempFolder {
    TempFolder() {
        // mkdtemp replaces the six X characters to create a new directory. The pattern is held in
        // a std::string because mkdtemp writes into the buffer.
        std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-downloads-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    // The folder and everything downloaded into it are removed when the test ends.
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string path;
};

TEST_F(ConnectServer, TheOfficeWindowKeepsToItsOrigin) {
    TempFolder downloads;
    // The fixture is restarted because the downloads folder has to be set before the backend
    // starts.
    stop();
    shell::headless::Options options;
    options.downloads_dir = downloads.path;
    start(options);
    open_office();

    struct Case {
        const char* target;
        bool allowed;
    };
    // Navigation is allowed anywhere within the office origin, including an explicit :443. Another
    // scheme, port or host, a user part, about:blank or a data URL is refused, and the window's
    // address stays as it was.
    for (const auto& c : std::vector<Case>{{"https://127.0.0.1/office/c0/ledger?x=1#y", true},
                                           {"https://127.0.0.1:443/", true},
                                           {"http://127.0.0.1/", false},
                                           {"https://127.0.0.1:8443/", false},
                                           {"https://127.0.0.2/", false},
                                           {"https://user@127.0.0.1/", false},
                                           {"about:blank", false},
                                           {"data:text/html,x", false}}) {
        SCOPED_TRACE(c.target);
        const auto url_before = record("company").url;
        EXPECT_EQ(driver().navigate("company", c.target), c.allowed);
        EXPECT_EQ(record("company").url, c.allowed ? std::string(c.target) : url_before);
    }
    // New windows are denied even on the office's own origin.
    for (const char* target : {"https://127.0.0.1/popup", "https://127.0.0.2/"})
        EXPECT_EQ(driver().request_new_window("company", target), shell::NewWindowAnswer::Deny);

    // The download rule sees this window's office and the Downloads folder.
    const std::string file = "https://127.0.0.1/api/migration/downloads/report.csv";
    // The same file from the office origin is accepted as .csv and refused as .exe. From another
    // host, it is refused even as .csv.
    EXPECT_TRUE(driver().request_download("company", file, downloads.path + "/report.csv"));
    EXPECT_FALSE(driver().request_download("company", file, downloads.path + "/report.exe"));
    EXPECT_FALSE(driver().request_download("company", "https://127.0.0.2/api/migration/downloads/report.csv",
                                           downloads.path + "/report.csv"));
}

TEST_F(ConnectServer, NoDownloadsFolderNoDownload) {
    open_office();  // the default options know no Downloads folder
    EXPECT_FALSE(driver().request_download("company", "https://127.0.0.1/api/migration/downloads/report.csv",
                                           "/tmp/report.csv"));
}

}  // namespace
}  // namespace tolvane::testing
