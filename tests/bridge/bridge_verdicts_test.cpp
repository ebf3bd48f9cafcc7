// The command bridge's verdicts for the program's real access table, on the headless backend,
// over both roads: the message road (a page posts a message) and the http road (the page's
// fetch reaching the loopback handler).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "headless.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"
#include "tolvane/shell/shell.hpp"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using shell::backend::HttpRequest;
using shell::headless::Driver;

// open() waits until a window's URL equals one of these strings exactly.
constexpr const char* kPickerPage = "http://app.tolvane.internal/index.html";
constexpr const char* kOfficePage = "https://office.example/cloud/";

// Records each call that reaches the dispatcher and answers the ones it knows.
struct Recorder {
    // caller is the calling web view's label, or empty when the call has none. acl holds the rules
    // that matched, as the bridge passed them on.
    struct Seen {
        std::string command;
        std::string caller;
        std::vector<context::AccessRule> acl;
    };
    // The shell calls dispatch while the test thread calls take, so both go through this lock.
    std::mutex lock;
    std::vector<Seen> seen;
    // Only the commands listed here are answered. For any other command dispatch returns false,
    // and the bridge answers with its own not-found text, as the WiderTable test shows for
    // unknown_cmd.
    std::vector<std::string> known = {"connect_server"};

    bool dispatch(shell::CommandCall call) {
        {
            std::lock_guard guard(lock);
            seen.push_back({call.command, call.caller ? call.caller->webview.label() : "", call.acl});
            // The call is recorded before this return, so refused commands are counted too.
            if (std::find(known.begin(), known.end(), call.command) == known.end()) return false;
        }
        // The payload echoes the command, so a test can tell which call was answered.
        call.reply.resolve("dispatched " + call.command);
        return true;
    }
    std::vector<Seen> take() {
        std::lock_guard guard(lock);
        // exchange empties the record, so each take returns only the calls made since the previous
        // one.
        return std::exchange(seen, {});
    }
};

// Polls `predicate` from the test thread (the driver's own waits run their predicate on the
// main thread, where the driver's calls cannot be made).
bool eventually(const std::function<bool()>& predicate) {
    // Polls every 2 ms for up to five seconds. Returning false on timeout lets the caller throw or
    // fail instead of hanging.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
        if (predicate()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// One shell on the headless backend, run on a thread of its own for a whole suite.
class Shell {
public:
    // Resets the headless options, makes the recorder the dispatcher, builds the app and runs its
    // loop on a thread of its own. It then waits until the main window has a URL, so later calls
    // find the picker page loaded.
    explicit Shell(context::AppContext context) {
        shell::headless::set_options({});
        shell::Builder builder;
        builder.invoke_handler([this](shell::CommandCall call) { return recorder.dispatch(std::move(call)); });
        auto app = std::move(builder).build(std::move(context));
        if (!app) throw std::runtime_error(app.error().message);
        app_.emplace(std::move(*app));
        // The loop thread ends only when run_return returns. The destructor closes every window
        // before it joins the thread.
        loop_ = std::thread([this] { std::move(*app_).run_return({}); });
        driver = &Driver::current();
        if (!eventually([&] { return driver->window("main") && !driver->window("main")->url.empty(); }))
            throw std::runtime_error("the picker window did not open");
    }
    ~Shell() {
        for (const auto& label : driver->labels()) driver->close(label);
        loop_.join();
    }

    // A window at an address, made the way the program makes its office window.
    void open(const std::string& label, const std::string& address) {
        // The address must parse, because the result is dereferenced. The wait then needs the
        // window's URL to equal the address string exactly.
        auto made = shell::WebviewWindowBuilder(*app_, label, {*url::Url::parse(address)}).build();
        if (!made) throw std::runtime_error(made.error().message);
        if (!eventually([&] { return driver->window(label) && driver->window(label)->url == address; }))
            throw std::runtime_error("the window `" + label + "` did not open");
    }

    Recorder recorder;
    Driver* driver = nullptr;

private:
    std::optional<shell::App> app_;
    std::thread loop_;
};

// The access table and pages the program is built with, so these suites judge the real
// configuration.
context::AppContext real_context() {
    return context::build_app_context(context::generated::page_file_table());
}

enum class Road { Message, Http };
// Right is the window's own injected key and Wrong is 64 copies of f. Missing sends an empty key
// on the message road and no key header at all on the http road.
enum class Key { Right, Missing, Wrong };

struct Verdict {
    const char* name;
    std::string window;
    std::string command;
    Key key = Key::Right;
    // Empty: the call reaches the dispatcher. "-": no reply at all. Otherwise the error text.
    std::string outcome;
};

// What one call came to.
struct Outcome {
    // replied stays false when no reply arrived. stderr_text holds what was written to stderr
    // during the call.
    bool replied = false;
    bool ok = false;
    nlohmann::json payload;
    std::string stderr_text;
};

// The serialised origin of an address, or empty when it does not parse. It becomes the Origin
// header of an http-road call.
std::string origin_of(const std::string& address) {
    auto parsed = url::Url::parse(address);
    return parsed ? parsed->origin().serialize() : "";
}

Outcome call(Shell& shell, Road road, const std::string& window, const std::string& command, Key key,
             std::optional<std::string> origin_override = std::nullopt,
             std::optional<std::string> webview_override = std::nullopt) {
    // Fetched whatever key is sent, so the stderr check below can always look for the window's
    // real key.
    const std::string right = shell.driver->injected_key(window);
    std::string key_text = key == Key::Right ? right : key == Key::Wrong ? std::string(64, 'f') : "";
    Outcome out;
    ::testing::internal::CaptureStderr();
    if (road == Road::Message) {
        auto reply = shell.driver->invoke(window, command, nlohmann::json::object(), key_text);
        // Two turns of the loop: the call, then the posted reply.
        shell.driver->on_main([] {});
        shell.driver->on_main([] {});
        // With the right key a reply may take up to 5 s. With a missing or wrong key the future is
        // checked at once, after the two turns, because no reply is expected.
        if (reply.wait_for(key == Key::Right ? 5s : 0s) == std::future_status::ready) {
            auto [ok, payload] = reply.get();
            out = {true, ok, payload, ""};
        }
    } else {
        // Goes to the loopback host with the window's own origin and label unless the case
        // overrides them.
        HttpRequest request;
        request.method = "POST";
        request.host = "ipc.tolvane.internal";
        request.target = "/" + command;
        request.headers = {{"origin", origin_override.value_or(origin_of(shell.driver->window(window)->url))},
                           {"tolvane-webview", webview_override.value_or(window)},
                           {"content-type", "application/json"}};
        if (key != Key::Missing) request.headers.emplace_back("tolvane-invoke-key", key_text);
        request.body = "{}";
        auto response = shell.driver->http(std::move(request));
        // Only a response that carries Tolvane-Response counts as a reply. The header value ok
        // marks success, and the body is the JSON payload.
        if (auto marker = response.header("Tolvane-Response")) {
            out = {true, *marker == "ok", nlohmann::json::parse(response.body), ""};
        }
    }
    out.stderr_text = ::testing::internal::GetCapturedStderr();
    // Whatever the outcome, the window's real key must never reach stderr, and neither must a
    // wrong key that was sent.
    EXPECT_EQ(out.stderr_text.find(right), std::string::npos) << "the key reached stderr";
    if (key == Key::Wrong) {
        EXPECT_EQ(out.stderr_text.find(key_text), std::string::npos);
    }
    return out;
}

// The program's real table, with the picker page in `main` and in a window of another label,
// and an office page in `company`. One shell serves a whole suite.
class RealTableShell : public ::testing::Test {
protected:
    // Besides the main window, the suite opens the picker page again in other and an office page
    // in company, so the verdicts can tell labels and page classes apart.
    static void SetUpTestSuite() {
        shell_ = new Shell(real_context());
        shell_->open("other", kPickerPage);
        shell_->open("company", kOfficePage);
    }
    static void TearDownTestSuite() {
        delete shell_;
        shell_ = nullptr;
    }
    // Drops calls left over from earlier tests, so each test sees only its own.
    void SetUp() override { shell_->recorder.take(); }
    static Shell* shell_;
};
Shell* RealTableShell::shell_ = nullptr;

class RealTable : public RealTableShell, public ::testing::WithParamInterface<std::tuple<Road, Verdict>> {};

TEST_P(RealTable, Verdict) {
    const auto& [road, v] = GetParam();
    auto out = call(*shell_, road, v.window, v.command, v.key);
    auto reached = shell_->recorder.take();

    // An empty outcome expects one dispatched call carrying main's single rule. A dash expects no
    // reply and a wrong-key note on stderr. Any other text is the bridge's refusal, and nothing
    // may reach the dispatcher.
    if (v.outcome.empty()) {
        ASSERT_TRUE(out.replied);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.payload, "dispatched " + v.command);
        ASSERT_EQ(reached.size(), 1u);
        EXPECT_EQ(reached[0].caller, v.window);
        ASSERT_EQ(reached[0].acl.size(), 1u);
        EXPECT_EQ(reached[0].acl[0].windows, std::vector<std::string>{"main"});
    } else if (v.outcome == "-") {
        EXPECT_FALSE(out.replied) << out.payload;
        EXPECT_TRUE(reached.empty());
        EXPECT_NE(out.stderr_text.find("wrong key"), std::string::npos);
    } else {
        ASSERT_TRUE(out.replied);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.payload, v.outcome);
        EXPECT_TRUE(reached.empty()) << "the dispatcher saw " << reached[0].command;
    }
}

// Every verdict runs on both roads. Built-in and plugin commands are refused like unlisted
// commands of the program's own. A call without the right key gets no answer on either road.
INSTANTIATE_TEST_SUITE_P(
    Bridge, RealTable,
    ::testing::Combine(
        ::testing::Values(Road::Message, Road::Http),
        ::testing::Values(
            Verdict{"PickerInMain", "main", "connect_server", Key::Right, ""},
            Verdict{"PickerInAnotherWindow", "other", "connect_server", Key::Right,
                    "Command connect_server not allowed by ACL"},
            Verdict{"OfficePage", "company", "connect_server", Key::Right,
                    "Command connect_server not allowed by ACL"},
            Verdict{"OfficePageOtherCommand", "company", "other", Key::Right, "Command other not allowed by ACL"},
            Verdict{"BuiltInCommand", "main", "plugin:window|close", Key::Right,
                    "Command plugin:window|close not allowed by ACL"},
            Verdict{"BuiltInCommandFromOffice", "company", "plugin:webview|print", Key::Right,
                    "Command plugin:webview|print not allowed by ACL"},
            Verdict{"OtherLetterCase", "main", "Connect_server", Key::Right,
                    "Command Connect_server not allowed by ACL"},
            Verdict{"TrailingSpace", "main", "connect_server ", Key::Right,
                    "Command connect_server  not allowed by ACL"},
            Verdict{"OtherOwnCommand", "main", "other", Key::Right, "Command other not allowed by ACL"},
            Verdict{"ChannelGroupOtherCommand", "main", "plugin:__channel__|other", Key::Right,
                    "Command plugin:__channel__|other not allowed by ACL"},
            // The channel-data fetch passes unchecked, even from the office page; no channel
            // exists, so the channel group itself answers.
            Verdict{"ChannelFetchFromPicker", "main", "plugin:__channel__|fetch", Key::Right, "channel not found"},
            Verdict{"ChannelFetchFromOffice", "company", "plugin:__channel__|fetch", Key::Right,
                    "channel not found"},
            Verdict{"WithoutKey", "main", "connect_server", Key::Missing, "-"},
            Verdict{"WithWrongKey", "main", "connect_server", Key::Wrong, "-"},
            Verdict{"OfficeWithoutKey", "company", "connect_server", Key::Missing, "-"},
            Verdict{"ChannelFetchWithoutKey", "main", "plugin:__channel__|fetch", Key::Wrong, "-"})),
    [](const auto& test) {
        // Prefixes the road, so the two runs of one verdict get distinct test names.
        return std::string(std::get<0>(test.param) == Road::Message ? "Message_" : "Http_") +
               std::get<1>(test.param).name;
    });

// On the http road the page is judged by the request's origin, and the labels by the web view
// whose key the call carries; a call naming another web view than that one gets no reply.
enum class Http { Dispatched, Refused, NoReply };
// webview goes into the tolvane-webview header, while caller decides whose key is sent.
struct HttpOrigin {
    const char* name;
    std::string origin;
    std::string webview;  // the web view the call names
    Http outcome;
    std::string caller = "main";  // whose key it carries
};

class HttpRoad : public RealTableShell, public ::testing::WithParamInterface<HttpOrigin> {};

TEST_P(HttpRoad, JudgesTheOriginAndTheKeysWebView) {
    const auto& c = GetParam();
    auto out = call(*shell_, Road::Http, c.caller, "connect_server", Key::Right, c.origin, c.webview);
    EXPECT_EQ(out.replied, c.outcome != Http::NoReply);
    EXPECT_EQ(out.ok, c.outcome == Http::Dispatched) << out.payload;
    if (c.outcome == Http::Refused) {
        EXPECT_EQ(out.payload, "Command connect_server not allowed by ACL");
    }
    // Exactly one call reaches the dispatcher when the row expects Dispatched, and none otherwise.
    EXPECT_EQ(shell_->recorder.take().size(), c.outcome == Http::Dispatched ? 1u : 0u);
}

constexpr const char* kPageOrigin = "http://app.tolvane.internal";

// The origin's port is not compared, but its scheme and host are, and a missing or opaque origin
// is refused. A web view using its own key is judged by the table. A key that belongs to another
// web view than the one named gets no reply.
INSTANTIATE_TEST_SUITE_P(
    Bridge, HttpRoad,
    ::testing::Values(HttpOrigin{"PageOrigin", kPageOrigin, "main", Http::Dispatched},
                      HttpOrigin{"PageOriginPortNotCompared", "http://app.tolvane.internal:8080", "main", Http::Dispatched},
                      HttpOrigin{"OfficeClaimingMain", "https://office.example", "main", Http::Refused},
                      HttpOrigin{"HttpsPageHost", "https://app.tolvane.internal", "main", Http::Refused},
                      HttpOrigin{"LookAlikeHost", "http://app.tolvane.internal.example", "main", Http::Refused},
                      HttpOrigin{"NoOrigin", "", "main", Http::Refused},
                      HttpOrigin{"OpaqueOrigin", "null", "main", Http::Refused},
                      HttpOrigin{"OtherWindowsOwnKey", kPageOrigin, "other", Http::Refused, "other"},
                      HttpOrigin{"UnknownWebview", kPageOrigin, "ghost", Http::NoReply},
                      HttpOrigin{"MainsKeyNamingOther", kPageOrigin, "other", Http::NoReply},
                      HttpOrigin{"OfficesKeyNamingMain", kPageOrigin, "main", Http::NoReply, "company"},
                      HttpOrigin{"OthersKeyNamingMain", kPageOrigin, "main", Http::NoReply, "other"}),
    [](const auto& test) { return test.param.name; });

// On the message road a page's message carries its own web view's key, or gets no reply.
TEST_F(RealTableShell, AMessageCarryingAnotherWebViewsKeyGetsNoReply) {
    // Each pair posts from one web view with another web view's key. After two loop turns the
    // reply must still be pending, and stderr must note a wrong key.
    for (const auto& [poster, owner] : std::vector<std::pair<std::string, std::string>>{
             {"main", "other"}, {"main", "company"}, {"company", "main"}, {"other", "main"}}) {
        ::testing::internal::CaptureStderr();
        auto reply = shell_->driver->invoke(poster, "connect_server", nlohmann::json::object(),
                                            shell_->driver->injected_key(owner));
        shell_->driver->on_main([] {});
        shell_->driver->on_main([] {});
        EXPECT_NE(reply.wait_for(0s), std::future_status::ready) << poster << " with the key of " << owner;
        auto noted = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(noted.find("wrong key"), std::string::npos);
    }
    // None of these mismatched calls may reach the dispatcher.
    EXPECT_TRUE(shell_->recorder.take().empty());
}

TEST_F(RealTableShell, EachWebViewHasAKeyOfItsOwn) {
    std::set<std::string> keys;
    // Three labels must give three distinct keys, or one page's message could carry another's key.
    for (const char* label : {"main", "other", "company"}) keys.insert(shell_->driver->injected_key(label));
    EXPECT_EQ(keys.size(), 3u);
}

// A table with more rules than the program's, to reach the steps after the check.
class WiderTable : public ::testing::Test {
protected:
    // Adds rules that let main call commands beyond the real table, so the calls pass the check
    // and meet the steps after it.
    static void SetUpTestSuite() {
        auto context = real_context();
        context::AccessRule main;
        main.windows = {"main"};
        for (const char* name : {"unknown_cmd", "plugin:dialog|open", "plugin:__channel__|other"})
            context.access.allowed_commands[name] = {main};
        context.access.allowed_commands["held_back"] = {main};
        // The denial outranks this allowance, so held_back gets the ACL refusal even though main
        // is allowed.
        context.access.denied_commands["held_back"] = {context::AccessRule{}};  // any local page
        shell_ = new Shell(std::move(context));
    }
    static void TearDownTestSuite() {
        delete shell_;
        shell_ = nullptr;
    }
    static Shell* shell_;
};
Shell* WiderTable::shell_ = nullptr;

TEST_F(WiderTable, StepsAfterTheCheckGiveTheBridgesOwnTexts) {
    struct Row {
        std::string command, text;
    };
    // unknown_cmd reaches the recorder, which declines it. The plugin command meets a missing
    // plugin. For the channel group the text uses only the name after the bar.
    for (const auto& row : std::vector<Row>{
             {"unknown_cmd", "Command unknown_cmd not found"},
             {"plugin:dialog|open", "plugin dialog not found"},
             {"plugin:__channel__|other", "Command other not found"},
             {"held_back", "Command held_back not allowed by ACL"},
         }) {
        for (auto road : {Road::Message, Road::Http}) {
            auto out = call(*shell_, road, "main", row.command, Key::Right);
            ASSERT_TRUE(out.replied) << row.command;
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.payload, row.text);
        }
    }
    // Only the own command that the table let through reached the dispatcher, once per road.
    auto reached = shell_->recorder.take();
    // unknown_cmd once per road. The other rows stop before the dispatcher.
    ASSERT_EQ(reached.size(), 2u);
    EXPECT_EQ(reached[0].command, "unknown_cmd");
}

// A body that is not JSON is refused before dispatch, with the command named in the error text.
TEST_F(WiderTable, UnreadableArgumentsOnTheHttpRoadAreTheBridgesError) {
    HttpRequest request;
    request.method = "POST";
    request.host = "ipc.tolvane.internal";
    request.target = "/unknown_cmd";
    request.headers = {{"origin", "http://app.tolvane.internal"},
                       {"tolvane-webview", "main"},
                       {"tolvane-invoke-key", shell_->driver->injected_key("main")}};
    request.body = "{not json";
    auto response = shell_->driver->http(request);
    EXPECT_EQ(response.header("Tolvane-Response"), "error");
    EXPECT_EQ(nlohmann::json::parse(response.body),
              "invalid args for command `unknown_cmd`: the arguments are not JSON");
    EXPECT_TRUE(shell_->recorder.take().empty());
}

// %FF decodes to a byte that is not valid UTF-8. The reply shows the name with that byte turned
// into U+FFFD (EF BF BD in UTF-8), and no rule has that name, so the check refuses it.
TEST_F(WiderTable, ACommandNameThatIsNotUtf8IsAnsweredWithReplacement) {
    HttpRequest request;
    request.method = "POST";
    request.host = "ipc.tolvane.internal";
    request.target = "/bad%FFname";
    request.headers = {{"origin", "http://app.tolvane.internal"},
                       {"tolvane-webview", "main"},
                       {"tolvane-invoke-key", shell_->driver->injected_key("main")}};
    auto response = shell_->driver->http(request);
    EXPECT_EQ(response.header("Tolvane-Response"), "error");
    EXPECT_EQ(nlohmann::json::parse(response.body), "Command bad\xEF\xBF\xBDname not allowed by ACL");
}

}  // namespace
}  // namespace tolvane
