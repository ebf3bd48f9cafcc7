// The real core behind the real loopback server, over real sockets: the page origin, the
// bridge's http road, and every other request refused, so that the server is never a proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "http_client.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"
#include "tolvane/shell/shell.hpp"
#include "windowless.hpp"

namespace tolvane {
namespace {

using testing::round_trip;
using testing::RawConnection;

// Sent as Origin by bridge_call and expected back in every access-control-allow-origin header the
// tests check.
constexpr const char* kPageOrigin = "http://app.tolvane.internal";

// A call on the bridge's http road, as the bridge script in the picker page sends it.
std::string bridge_call(const std::string& command, const std::string& key, const std::string& body,
                        const std::string& origin = kPageOrigin) {
    // The target is in absolute form on the bridge host, as a client of a proxy writes it;
    // Content-Length is the body's byte count, so a body of "{}" gives 2.
    return "POST http://ipc.tolvane.internal/" + command + " HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n" +
           "Origin: " + origin + "\r\nTolvane-Invoke-Key: " + key +
           "\r\nTolvane-Webview: main\r\nTolvane-Callback: 1\r\nTolvane-Error: 1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// All tests share one running app and its static state. Because gtest looks up SetUpTestSuite on
// each fixture, the parameterized suites derived from this one each build and end their own app.
class LoopbackHttp : public ::testing::Test {
protected:
    // Builds the app over the windowless backend, runs it on its own thread, and waits up to ten
    // seconds for the main window to report the server's port and the bridge key.
    static void SetUpTestSuite() {
        // The promise is shared, so every copy of the lambda sets the same one.
        auto announced = std::make_shared<std::promise<std::pair<std::uint16_t, std::string>>>();
        auto ready = announced->get_future();
        testing::windowless::set_observer({
            .window_created =
                [announced](const shell::backend::WindowParams& params, const testing::windowless::Proxy& proxy) {
                    // Other windows are ignored; a promise can be set only once.
                    if (params.definition.label != "main") return;
                    // Stored before any RawConnection exists, since each connection decides when
                    // it is built whether to send them.
                    testing::use_proxy_credentials(proxy.username, proxy.password);
                    // The key is taken from the bridge settings in the window's init script.
                    announced->set_value({proxy.port, testing::windowless::bridge_settings(params.init_script).key});
                },
            .eval = {},
        });

        shell::Builder builder;
        builder.invoke_handler(&LoopbackHttp::dispatch);
        auto app = std::move(builder).build(context::build_app_context(context::generated::page_file_table()));
        ASSERT_TRUE(app) << app.error().message;
        // run_return blocks until the last window closes, so the app runs on a thread that
        // TearDownTestSuite joins.
        loop_ = new std::thread([app = std::move(*app)]() mutable { std::move(app).run_return({}); });
        ASSERT_EQ(ready.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        std::tie(port_, key_) = ready.get();
    }

    static void TearDownTestSuite() {
        testing::windowless::close_window("main");  // the last window: the loop ends
        loop_->join();
        delete loop_;
        // Clears the observer, whose lambda still holds this suite's promise.
        testing::windowless::set_observer({});
    }

    // Answers later, from another thread, as the program's command task does; a call whose
    // arguments say "hold" waits until the test lets it go.
    static bool dispatch(shell::CommandCall call) {
        {
            // The lock guards dispatched_ and held_, which the test thread reads while dispatch
            // may run on another thread.
            std::lock_guard guard(lock_);
            dispatched_.push_back(call.command);
            // A held call is kept with its reply unresolved; take_held hands it back for the test
            // to resolve.
            if (call.args.is_object() && call.args.contains("hold")) {
                held_.push_back(std::move(call));
                return true;
            }
        }
        // The reply echoes the command and its arguments, which is what the command test compares
        // the body against.
        std::thread([call = std::move(call)]() mutable {
            call.reply.resolve(nlohmann::json{{"ran", call.command}, {"args", call.args}});
        }).detach();
        return true;
    }

    static std::size_t held_count() {
        std::lock_guard guard(lock_);
        return held_.size();
    }
    static std::vector<shell::CommandCall> take_held() {
        std::lock_guard guard(lock_);
        // Hands over the calls and leaves the list empty.
        return std::exchange(held_, {});
    }

    static std::vector<std::string> take_dispatched() {
        std::lock_guard guard(lock_);
        return std::exchange(dispatched_, {});
    }

    static std::string post(const std::string& command, const std::string& key, const std::string& body,
                            const std::string& origin = kPageOrigin) {
        return bridge_call(command, key, body, origin);
    }

    // Each test starts with an empty record of dispatched commands.
    void SetUp() override { take_dispatched(); }

    static inline std::thread* loop_ = nullptr;
    static inline std::uint16_t port_ = 0;
    static inline std::string key_;
    static inline std::mutex lock_;
    static inline std::vector<std::string> dispatched_;
    static inline std::vector<shell::CommandCall> held_;
};

TEST_F(LoopbackHttp, ThePageIsServedWithItsPolicy) {
    auto page = round_trip(port_, "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("content-type"), "text/html");
    EXPECT_EQ(page->header("access-control-allow-origin"), kPageOrigin);
    auto csp = page->header("content-security-policy");
    ASSERT_TRUE(csp);
    // The policy must name the first script hash that the page table keeps for /index.html.
    auto hash = context::generated::page_file_table().csp_hashes("/index.html").at(0).text;
    EXPECT_NE(csp->find("script-src 'self' " + hash), std::string::npos) << *csp;
    EXPECT_NE(csp->find("connect-src ipc: http://ipc.tolvane.internal"), std::string::npos) << *csp;
    EXPECT_NE(page->body.find("<html"), std::string::npos);

    auto script = round_trip(port_, "GET http://app.tolvane.internal/client.js HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->header("content-type"), "text/javascript");
    // Only the page carries a policy; the script is served without one.
    EXPECT_FALSE(script->header("content-security-policy"));
}

TEST_F(LoopbackHttp, PreflightIsAnsweredForThePageOriginOnly) {
    auto preflight = [&](const std::string& origin) {
        // The requested header names are sent in lower case, while the answer is searched for the
        // mixed-case names with a case-sensitive find.
        return round_trip(port_, "OPTIONS http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
                               "Origin: " + origin + "\r\nAccess-Control-Request-Method: POST\r\n"
                               "Access-Control-Request-Headers: content-type,tolvane-invoke-key,tolvane-webview,"
                               "tolvane-callback,tolvane-error\r\n\r\n");
    };
    auto page = preflight(kPageOrigin);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 204);
    EXPECT_EQ(page->header("access-control-allow-origin"), kPageOrigin);
    EXPECT_EQ(page->header("access-control-allow-methods"), "POST");
    auto allowed = page->header("access-control-allow-headers").value_or("");
    for (const char* name : {"Content-Type", "Tolvane-Invoke-Key", "Tolvane-Webview", "Tolvane-Callback", "Tolvane-Error"})
        EXPECT_NE(allowed.find(name), std::string::npos) << name;

    // The rejected origins are an unrelated origin, one that starts with the page origin, and the
    // literal "null".
    for (const char* origin : {"https://office.example", "http://app.tolvane.internal.example", "null"}) {
        auto other = preflight(origin);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->status, 403) << origin;
        EXPECT_FALSE(other->header("access-control-allow-origin")) << origin;
    }
}

TEST_F(LoopbackHttp, ACallWithTheKeyReachesTheDispatcherAndIsAnsweredLater) {
    // The reply to this POST comes only after the dispatcher's detached thread resolves the call.
    auto reply = round_trip(port_, post("connect_server", key_, R"({"kind":"hosted","origin":""})"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("tolvane-response"), "ok");
    EXPECT_EQ(reply->header("access-control-allow-origin"), kPageOrigin);
    EXPECT_NE(reply->header("access-control-expose-headers").value_or("").find("Tolvane-Response"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(reply->body),
              (nlohmann::json{{"ran", "connect_server"}, {"args", {{"kind", "hosted"}, {"origin", ""}}}}));
    EXPECT_EQ(take_dispatched(), std::vector<std::string>{"connect_server"});
}

TEST_F(LoopbackHttp, ARefusedCallCarriesTheErrorMarker) {
    // "other" is refused before dispatch, so the dispatcher records nothing and the body is the
    // error text as JSON.
    auto reply = round_trip(port_, post("other", key_, "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("tolvane-response"), "error");
    EXPECT_EQ(nlohmann::json::parse(reply->body), "Command other not allowed by ACL");
    EXPECT_TRUE(take_dispatched().empty());
}

TEST_F(LoopbackHttp, ACallWithoutTheRightKeyGetsNoMarker) {
    // Three wrong keys: an empty one, one of the right length made of '0' characters, and the real
    // key one character short.
    for (const std::string& key : {std::string(), std::string(key_.size(), '0'), key_.substr(0, key_.size() - 1)}) {
        auto reply = round_trip(port_, post("connect_server", key, "{}"));
        ASSERT_TRUE(reply);
        EXPECT_FALSE(reply->header("tolvane-response"));
        // The real key must not appear in what comes back.
        EXPECT_EQ(reply->body.find(key_), std::string::npos);
    }
    EXPECT_TRUE(take_dispatched().empty());
}

// The page-serving rule gets the path as the engine wrote it: ".." segments stay, also when their
// dots are percent-encoded, and so never step out of a folder onto another file.
struct PagePath {
    // The path and query, appended to the page host's absolute-form target.
    const char* target;
    const char* served;  // the page file whose bytes answer
    const char* type;
};

class PagePaths : public LoopbackHttp, public ::testing::WithParamInterface<PagePath> {};

// The expected bytes come from the page table entry named by served, while the type is given per
// case; the ".." cases expect the bytes of /index.html with the type of the target's extension.
TEST_P(PagePaths, AreServedAsWritten) {
    const auto& c = GetParam();
    auto response = round_trip(port_, std::string("GET http://app.tolvane.internal") + c.target +
                                          " HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // value_or("?") makes a missing table entry fail the comparison instead of matching an empty
    // body.
    EXPECT_EQ(response->body, context::generated::page_file_table().get(c.served).value_or("?"));
    EXPECT_EQ(response->header("content-type"), c.type);
    EXPECT_EQ(response->header("access-control-allow-origin"), kPageOrigin);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, PagePaths,
    ::testing::Values(PagePath{"/fonts/../client.js", "/index.html", "text/javascript"},
                      PagePath{"/fonts/%2e%2e/client.js", "/index.html", "text/javascript"},
                      PagePath{"/fonts/%2E%2E/client.js", "/index.html", "text/javascript"},
                      PagePath{"/../client.js", "/index.html", "text/javascript"},
                      PagePath{"/./client.js", "/client.js", "text/javascript"},
                      PagePath{"/fonts/%2e/../client.css", "/index.html", "text/css"},
                      PagePath{"/%63lient.js", "/client.js", "text/javascript"},
                      PagePath{"//client.js", "/client.js", "text/javascript"},
                      PagePath{"/client.js?v=/../x", "/client.js", "text/javascript"}),
    [](const auto& test) {
        // Each character that is not a letter or digit becomes '_', so "/./client.js" is named
        // ___client_js; the cases still differ in letter case or in the count of underscores,
        // which keeps the names unique.
        std::string name;
        for (const char* c = test.param.target; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST_F(LoopbackHttp, OtherMethodsOnThePageHostAreRefusedWithTheSameOriginHeader) {
    // Every method but GET on the page host gets 405, still with the page origin allowed.
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
        auto response = round_trip(port_, std::string(method) +
                                              " http://app.tolvane.internal/index.html HTTP/1.1\r\n"
                                              "Host: app.tolvane.internal\r\nContent-Length: 0\r\n\r\n");
        ASSERT_TRUE(response) << method;
        EXPECT_EQ(response->status, 405) << method;
        EXPECT_EQ(response->header("access-control-allow-origin"), kPageOrigin) << method;
    }
}

// A local process that holds everything a page can see (the bridge key, the page origin, the
// web-view label) but not the proxy credentials, which only the backend's own web views are
// given, gets nothing: no page file, no preflight, no command.
TEST_F(LoopbackHttp, AClientWithoutTheProxyCredentialsGetsNothing) {
    // Each is sent with Credentials::None: page files, a preflight, calls with the real, a zeroed
    // and an empty key, an origin-form GET, and a CONNECT.
    const std::vector<std::string> attempts = {
        "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n",
        "GET http://app.tolvane.internal/client.js HTTP/1.1\r\nHost: app.tolvane.internal\r\n"
        "Origin: http://app.tolvane.internal\r\n\r\n",
        "OPTIONS http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
        "Origin: http://app.tolvane.internal\r\nAccess-Control-Request-Method: POST\r\n\r\n",
        bridge_call("connect_server", key_, R"({"kind":"hosted","origin":""})"),
        bridge_call("connect_server", std::string(key_.size(), '0'), R"({"kind":"hosted","origin":""})"),
        bridge_call("connect_server", "", R"({"kind":"hosted","origin":""})"),
        "GET /index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n",
        "CONNECT app.tolvane.internal:80 HTTP/1.1\r\nHost: app.tolvane.internal:80\r\n\r\n",
    };
    const auto page = context::generated::page_file_table().get("/index.html").value_or("");
    for (const auto& request : attempts) {
        auto response = round_trip(port_, request, testing::Credentials::None);
        ASSERT_TRUE(response) << request;
        // 407 is the status a proxy uses to ask for its credentials; the body must be empty, and
        // no bridge or CORS header may come back.
        EXPECT_EQ(response->status, 407) << request;
        EXPECT_TRUE(response->body.empty()) << request;
        EXPECT_FALSE(response->header("tolvane-response")) << request;
        EXPECT_FALSE(response->header("access-control-allow-origin")) << request;
    }
    EXPECT_TRUE(take_dispatched().empty());
}

// The key tells the shell which web view calls; a call naming another web view than the one
// whose key it carries is answered as one without the key.
TEST_F(LoopbackHttp, ACallNamingAnotherWebViewThanItsKeysGetsNoMarker) {
    // Names other than the key's own: two other labels, the empty name, and "MAIN", which differs
    // only in case.
    for (const char* claimed : {"company", "other", "", "MAIN"}) {
        auto request = bridge_call("connect_server", key_, R"({"kind":"hosted","origin":""})");
        // 21 is the length of "Tolvane-Webview: main", so only that header line is rewritten.
        request.replace(request.find("Tolvane-Webview: main"), 21, std::string("Tolvane-Webview: ") + claimed);
        auto reply = round_trip(port_, request);
        ASSERT_TRUE(reply) << claimed;
        EXPECT_EQ(reply->status, 403) << claimed;
        EXPECT_FALSE(reply->header("tolvane-response")) << claimed;
    }
    EXPECT_TRUE(take_dispatched().empty());
}

// Everything that is not a request for the shell's own two hosts.
TEST_F(LoopbackHttp, EveryOtherRequestIsRefused) {
    // The loopback server's own address, as a client would name it.
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const std::vector<std::string> refused = {
        "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n",
        "GET http://" + self + "/index.html HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
        "GET /index.html HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
        "GET http://asset.tolvane.internal/index.html HTTP/1.1\r\nHost: asset.tolvane.internal\r\n\r\n",
        "GET http://app.tolvane.internal.example.com/ HTTP/1.1\r\nHost: app.tolvane.internal.example.com\r\n\r\n",
        "GET http://localhost/ HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
        "CONNECT app.tolvane.internal:443 HTTP/1.1\r\nHost: app.tolvane.internal:443\r\n\r\n",
        "CONNECT ipc.tolvane.internal:80 HTTP/1.1\r\nHost: ipc.tolvane.internal:80\r\n\r\n",
        "CONNECT " + self + " HTTP/1.1\r\nHost: " + self + "\r\n\r\n",
        post("connect_server", key_, "{}").replace(5, 27, "http://example.com"),
    };
    for (const auto& request : refused) {
        auto response = round_trip(port_, request);
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->status, 403) << request;
        EXPECT_FALSE(response->header("tolvane-response")) << request;
    }
    EXPECT_TRUE(take_dispatched().empty());
}

TEST_F(LoopbackHttp, NothingIsForwarded) {
    // A server of our own on the loopback: no request to the loopback server reaches it.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port zero, so the kernel picks a free port, which getsockname then
    // reads back.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // Built with the default Credentials::Proxy, so this CONNECT carries the proxy header and gets
    // 403, where a connection without the header gets 407.
    RawConnection tunnel(port_);
    ASSERT_TRUE(tunnel.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    auto refused = tunnel.read_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    auto plain = round_trip(port_, "GET http://" + target + "/ HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 403);

    pollfd p{listener, POLLIN, 0};
    // A zero timeout checks the listen queue at once; any connection the server had forwarded
    // would wait there and make the listener readable.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached the other server";
    ::close(listener);
}

// However a request ends, its connection is released: after hundreds of each kind the process
// holds no more descriptors than before.
struct Kind {
    const char* name;
    // Builds the request text from the bridge key, which the suite learns only at set-up.
    std::function<std::string(const std::string& key)> request;
    bool client_leaves_first = false;  // the client closes before the command replies
};

class ConnectionsAreReleased : public LoopbackHttp, public ::testing::WithParamInterface<Kind> {};

TEST_P(ConnectionsAreReleased, AfterHundredsOfRequests) {
    const auto& c = GetParam();
    constexpr std::size_t kRequests = 300;
    // Counted before the loop; every later count is compared with this one.
    const auto before = testing::open_descriptors();
    for (std::size_t i = 0; i < kRequests; ++i) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send(c.request(key_)));
        if (c.client_leaves_first) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The i-th held call makes the count i + 1; the client leaves as soon as its call is
            // held, because the connection is destroyed at the end of the iteration.
            while (held_count() <= i && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(held_count(), i + 1);
            continue;
        }
        // Read only for the kinds whose reply comes at once.
        auto response = connection.read_response();
        ASSERT_TRUE(response) << i;
        // The server must close each connection itself after answering; a connection left open
        // would show up as a lasting socket.
        ASSERT_TRUE(connection.ended_by_peer(std::chrono::seconds(5))) << i;
    }
    // Waits for the counts to return, since the server may close its side after the client has
    // read the response.
    auto after = testing::descriptors_back_to(before);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.sockets, before.sockets);

    // The held commands reply now, to clients long gone.
    for (auto& call : take_held()) call.reply.resolve("late");
    after = testing::descriptors_back_to(before);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.sockets, before.sockets);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, ConnectionsAreReleased,
    ::testing::Values(
        Kind{"PageFile",
             [](const std::string&) { return std::string("GET http://app.tolvane.internal/client.js HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"); }},
        Kind{"Preflight",
             [](const std::string&) {
                 return std::string("OPTIONS http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
                                    "Origin: http://app.tolvane.internal\r\nAccess-Control-Request-Method: POST\r\n\r\n");
             }},
        Kind{"CommandReply",
             [](const std::string& key) { return bridge_call("connect_server", key, R"({"kind":"hosted","origin":""})"); }},
        Kind{"RefusedCall", [](const std::string& key) { return bridge_call("other", key, "{}"); }},
        Kind{"WrongKey",
             [](const std::string& key) { return bridge_call("connect_server", std::string(key.size(), '0'), "{}"); }},
        Kind{"ClientClosesBeforeTheReply",
             [](const std::string& key) { return bridge_call("connect_server", key, R"({"hold":true})"); }, true}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tolvane
