// The libsoup adapter of the loopback server, against a recording handler: what reaches the
// handler from proxy-style requests, how answers are framed, and answers that come later.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "glib_loop.hpp"
#include "http_client.hpp"
#include "loopback_server.hpp"

namespace tolvane {
namespace {

using shell::backend::HttpRequest;
using shell::backend::HttpResponse;
using shell::loopback::LoopbackServer;
using testing::RawConnection;
using namespace std::string_literals;

using Respond = std::function<void(HttpResponse)>;

// Records every request; answers at once with `answer`, or holds the answer slot when it
// gives nothing.
class RecordingHandler final : public shell::backend::LoopbackHandler {
public:
    // The default answer carries the body "seen" and a text/plain type, and other tests compare
    // against that body to confirm a request was served. Its status is left at the HttpResponse
    // default, which the later-answer test sees arriving as 200. A replacement that returns an
    // empty optional makes handle park the respond callback instead.
    std::function<std::optional<HttpResponse>(const HttpRequest&)> answer = [](const HttpRequest&) {
        HttpResponse r;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = "seen";
        return std::optional<HttpResponse>(r);
    };

    // Answers from a thread of its own, after the handler has returned.
    bool answer_later = false;

    // answer runs before the lock is taken, and the request is moved into seen_ only afterwards,
    // because answer reads it. With answer_later the response goes out from a detached thread, so
    // it arrives after handle has returned. Otherwise respond is called inside handle, or it is
    // parked in held_ for a test to call or drop later.
    void handle(HttpRequest request, Respond respond) override {
        auto answered = answer(request);
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(request));
        if (answered && answer_later)
            std::thread([respond = std::move(respond), r = std::move(*answered)] { respond(r); }).detach();
        else if (answered) respond(std::move(*answered));
        else held_.push_back(std::move(respond));
        // Notifying while the lock is held, after seen_ has grown, wakes wait_for to check the new
        // count.
        changed_.notify_all();
    }

    // Waits until `n` requests have arrived.
    bool wait_for(std::size_t n) {
        std::unique_lock guard(lock_);
        // The predicate guards against spurious wakeups. After 10 seconds without `n` requests the
        // result is false, and ASSERT_TRUE at the call site reports it. seen_ is never cleared, so
        // callers pass cumulative counts.
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    }
    // Returns a copy taken under the lock, so a caller can inspect it while handle keeps appending
    // from the server's side.
    std::vector<HttpRequest> seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    // std::exchange empties held_ and hands back every parked callback in one locked step, so none
    // is called twice or lost.
    std::vector<Respond> take_all_held() {
        std::lock_guard guard(lock_);
        return std::exchange(held_, {});
    }
    // Hands out the oldest parked callback first. held_ must not be empty, since front() on an
    // empty vector is undefined. Callers therefore wait_for the request before taking its slot.
    Respond take_held() {
        std::lock_guard guard(lock_);
        auto respond = std::move(held_.front());
        held_.erase(held_.begin());
        return respond;
    }

private:
    // lock_ guards seen_ and held_, which handle fills from the server's side while the test
    // thread reads and drains them. changed_ is signalled after each recorded request.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<HttpRequest> seen_;
    std::vector<Respond> held_;
};

// Members are destroyed in reverse order of declaration, so server_ goes before handler_ and
// loop_. TearDown has already reset server_ on the loop before that happens.
class LoopbackServerTest : public ::testing::Test {
protected:
    // Limits are set in the constructor because SetUp starts the server from them. Derived
    // fixtures such as HeadDeadline and WaitingConnections change limits_ in their own
    // constructors, which run after this one and before SetUp.
    LoopbackServerTest() {
        // Long enough that no connection here is closed for being late unless a test wants it:
        // a released connection was released for what its client did.
        limits_.head_deadline = std::chrono::minutes(1);
    }

    void SetUp() override {
        // A critical warning from GLib or libsoup is a fault here.
        loop_.run([] { g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)); });
        // start is called through loop_.run, so the server is created on the loop. A failed start
        // carries an error() message that the assertion prints.
        auto started = loop_.run([this] { return LoopbackServer::start(handler_, limits_); });
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        port_ = server_->port();
        // Passes the run's proxy credentials to the testing helpers. Calls that pass
        // Credentials::None opt out of sending them.
        testing::use_proxy_credentials(server_->proxy_credentials().username, server_->proxy_credentials().password);
    }
    void TearDown() override {
        // The server is destroyed on the loop, just as it was created there. Callbacks still
        // parked in handler_ outlive it, as AnAnswerAfterTheServerStoppedIsDroppedQuietly relies
        // on.
        loop_.run([this] { server_.reset(); });
    }

    // Waits up to `wait` for the loop to hold `wanted` sources again; returns the last count.
    std::size_t sources_back_to(std::size_t wanted, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // Polls every 10 ms. For example, if `wanted` is 5 and the count sticks at 7, the loop
        // gives up after `wait` and returns 7, so the caller's EXPECT_EQ shows the leftover count.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto now = loop_.live_sources();
        while (now != wanted && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = loop_.live_sources();
        }
        return now;
    }

    LoopbackServer::Limits limits_;
    testing::GlibLoop loop_;
    RecordingHandler handler_;
    std::unique_ptr<LoopbackServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(LoopbackServerTest, ListensOnTheIpv4LoopbackOnlyOnAPickedPort) {
    EXPECT_GT(port_, 0);
    EXPECT_EQ(server_->proxy_uri(), "http://127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(RawConnection(port_).connected());
    EXPECT_FALSE(RawConnection(port_, /*ipv6=*/true).connected());
}

// name becomes the test-name suffix, and request is the raw bytes sent. method, host and target
// are what the handler must receive.
struct Forwarded {
    const char* name;
    std::string request;
    std::string method, host, target;
};

class ForwardedRequests : public LoopbackServerTest, public ::testing::WithParamInterface<Forwarded> {};

// The handler answers 403 so the test can see that the handler's own status reaches the client.
// The host must arrive lower-cased and without a port. For example, "App.Tolvane.INTERNAL:8080"
// arrives as the lower-cased name alone, with target "/index.html?v=1".
TEST_P(ForwardedRequests, ReachTheHandlerWithLowerCaseHostWithoutPort) {
    const auto& c = GetParam();
    handler_.answer = [](const HttpRequest&) {
        HttpResponse r;
        r.status = 403;
        return std::optional<HttpResponse>(r);
    };
    auto response = testing::round_trip(port_, c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 403);
    ASSERT_TRUE(handler_.wait_for(1));
    auto seen = handler_.seen().at(0);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.host, c.host);
    EXPECT_EQ(seen.target, c.target);
}

// For absolute-form targets the host in the request line wins over the Host header; origin form
// falls back to Host. Dot segments and percent escapes are passed on as sent, a bare query gains
// the path "/", and CONNECT reaches the handler with target "/".
INSTANTIATE_TEST_SUITE_P(
    Proxy, ForwardedRequests,
    ::testing::Values(
        Forwarded{"AbsoluteFormWithPortAndQuery",
                  "GET http://App.Tolvane.INTERNAL:8080/index.html?v=1 HTTP/1.1\r\nHost: app.tolvane.internal:8080\r\n\r\n",
                  "GET", "app.tolvane.internal", "/index.html?v=1"},
        Forwarded{"AbsoluteFormWithoutPath",
                  "GET http://ipc.tolvane.internal HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n\r\n", "GET",
                  "ipc.tolvane.internal", "/"},
        Forwarded{"TargetHostWinsOverHostHeader",
                  "GET http://example.com/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n", "GET",
                  "example.com", "/index.html"},
        Forwarded{"OriginFormTakesTheHostHeader",
                  "GET /client.js HTTP/1.1\r\nHost: APP.tolvane.internal:80\r\n\r\n", "GET",
                  "app.tolvane.internal", "/client.js"},
        Forwarded{"LoopbackAddressAsHost",
                  "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", "GET", "127.0.0.1", "/"},
        Forwarded{"DotSegmentsAsSent",
                  "GET http://app.tolvane.internal/fonts/../client.js HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n",
                  "GET", "app.tolvane.internal", "/fonts/../client.js"},
        Forwarded{"PercentEncodingAsSent",
                  "GET http://app.tolvane.internal/fonts/%2e%2e/%63lient.js?a=%2F HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n",
                  "GET", "app.tolvane.internal", "/fonts/%2e%2e/%63lient.js?a=%2F"},
        Forwarded{"QueryWithoutPath",
                  "GET http://app.tolvane.internal?x=1 HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n", "GET",
                  "app.tolvane.internal", "/?x=1"},
        Forwarded{"ConnectGoesToTheHandler",
                  "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "CONNECT",
                  "example.com", "/"},
        Forwarded{"ConnectToAShellHost",
                  "CONNECT app.tolvane.internal:443 HTTP/1.1\r\nHost: app.tolvane.internal:443\r\n\r\n",
                  "CONNECT", "app.tolvane.internal", "/"}),
    [](const auto& test) { return test.param.name; });

// The pieces split the target mid-host, mid-path and between CR and LF. The 30 ms pauses make them
// likely to arrive as separate reads. The request line's host overrides the "a" in Host, and the
// target must come through joined and unnormalised.
TEST_F(LoopbackServerTest, ARequestLineThatArrivesInPiecesIsReadWhole) {
    RawConnection connection(port_);
    for (const char* piece : {"GET http://app.tolvane.", "internal/fonts/../", "x.css HTTP/1.1\r", "\nHost: a\r\n\r\n"}) {
        ASSERT_TRUE(connection.send(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "seen");
    ASSERT_TRUE(handler_.wait_for(1));
    EXPECT_EQ(handler_.seen().at(0).target, "/fonts/../x.css");
}

// A client without the run's proxy credentials gets a bare 407 and never reaches the handler.
TEST_F(LoopbackServerTest, OnlyAClientWithTheProxyCredentialsIsServed) {
    const auto& mine = server_->proxy_credentials();
    // A password of 32 characters or more.
    EXPECT_GE(mine.password.size(), 32u);
    const std::string request = "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n";
    // Builds a Basic credential value with GLib's base64 encoder. The encoded string is owned by
    // the caller and is freed with g_free once it has been copied.
    auto basic = [](const std::string& pair) {
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
        std::string out = std::string("Basic ") + encoded;
        g_free(encoded);
        return out;
    };
    // Each extra header is one wrong way to ask. The cases are: no header; the right user with a
    // zero-filled password of the right length; an empty password; a wrong user; "Basic" with
    // nothing after it; the raw password without encoding; and the right pair sent in
    // Authorization instead of Proxy-Authorization.
    for (const std::string& extra : {
             std::string(),
             "Proxy-Authorization: " + basic(mine.username + ":" + std::string(mine.password.size(), '0')) + "\r\n",
             "Proxy-Authorization: " + basic(mine.username + ":") + "\r\n",
             "Proxy-Authorization: " + basic("someone:" + mine.password) + "\r\n",
             std::string("Proxy-Authorization: Basic\r\n"),
             "Proxy-Authorization: " + mine.password + "\r\n",
             "Authorization: " + basic(mine.username + ":" + mine.password) + "\r\n",
         }) {
        // Credentials::None keeps the helper from adding the run's own credentials, so only
        // `extra` decides the outcome.
        auto response = testing::round_trip(port_, request + extra + "\r\n", testing::Credentials::None);
        ASSERT_TRUE(response) << extra;
        EXPECT_EQ(response->status, 407) << extra;
        EXPECT_EQ(response->header("proxy-authenticate"), "Basic realm=\"tolvane\"");
        EXPECT_TRUE(response->body.empty()) << extra;
    }
    // None of the seven refusals may reach the handler.
    EXPECT_TRUE(handler_.seen().empty());

    // The same request with the correct pair in Proxy-Authorization is served.
    auto served = testing::round_trip(port_, request + "Proxy-Authorization: " +
                                                 basic(mine.username + ":" + mine.password) + "\r\n\r\n",
                                      testing::Credentials::None);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "seen");
    ASSERT_TRUE(handler_.wait_for(1));
    EXPECT_FALSE(handler_.seen().at(0).header("proxy-authorization"));  // the server's business alone
}

TEST_F(LoopbackServerTest, EachRunDrawsItsOwnCredentials) {
    RecordingHandler other_handler;
    // The second server uses default limits and its own handler. It is started and later destroyed
    // on the loop, like the fixture's server.
    auto other = loop_.run([&] { return LoopbackServer::start(other_handler); });
    ASSERT_TRUE(other);
    // Two servers in one process must hold different passwords.
    EXPECT_NE((*other)->proxy_credentials().password, server_->proxy_credentials().password);
    loop_.run([&] { other->reset(); });
}

TEST_F(LoopbackServerTest, HeadersAndBodyReachTheHandler) {
    // A JSON body, so the test can check that the body bytes pass through unchanged.
    std::string body = R"({"kind":"hosted","origin":""})";
    auto response = testing::round_trip(
        port_, "POST http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
               "Tolvane-Invoke-Key: abc\r\nOrigin: http://app.tolvane.internal\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(response);
    ASSERT_TRUE(handler_.wait_for(1));
    auto seen = handler_.seen().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.header("tolvane-invoke-key"), "abc");
    // Every header name the handler receives must contain no ASCII upper-case letter, whatever
    // case the client used, as with "Tolvane-Invoke-Key" here.
    bool lower_names = std::all_of(seen.headers.begin(), seen.headers.end(), [](const auto& h) {
        return std::none_of(h.first.begin(), h.first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    });
    EXPECT_TRUE(lower_names);
}

TEST_F(LoopbackServerTest, OtherSchemesAreRefusedBeforeTheHandler) {
    // https, ftp and ws targets each get a 4xx status, and the handler sees none of them.
    for (const char* target : {"https://app.tolvane.internal/index.html", "ftp://app.tolvane.internal/index.html",
                               "ws://ipc.tolvane.internal/connect_server"}) {
        auto response = testing::round_trip(
            port_, std::string("GET ") + target + " HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
        ASSERT_TRUE(response) << target;
        EXPECT_GE(response->status, 400) << target;
        EXPECT_LT(response->status, 500) << target;
    }
    EXPECT_TRUE(handler_.seen().empty());
}

TEST_F(LoopbackServerTest, AnswersAreFramedByTheServer) {
    // The handler's own Content-Length of 999 and Connection keep-alive are deliberately wrong.
    // The client must instead see the real length, 100000, and "close". Other headers such as
    // X-Extra pass through. A 204 answer carries no body and so no Content-Length.
    handler_.answer = [](const HttpRequest& request) {
        HttpResponse r;
        r.status = request.target == "/empty" ? 204 : 200;
        r.headers = {{"Content-Type", "text/css"}, {"X-Extra", "1"}, {"Content-Length", "999"},
                     {"Connection", "keep-alive"}};
        if (r.status == 200) r.body = std::string(100000, 'x');
        return std::optional<HttpResponse>(r);
    };
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET http://app.tolvane.internal/big.css HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"));
    auto big = connection.read_response();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->header("content-length"), "100000");
    EXPECT_EQ(big->header("content-type"), "text/css");
    EXPECT_EQ(big->header("x-extra"), "1");
    EXPECT_EQ(big->body.size(), 100000u);
    // One request per connection, said as such, and the server closes it.
    EXPECT_EQ(big->header("connection"), "close");
    EXPECT_TRUE(connection.ended_by_peer(std::chrono::seconds(5)));

    // A fresh connection is needed, since the server closed the first one after its single answer.
    auto empty = testing::round_trip(port_, "GET http://app.tolvane.internal/empty HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_FALSE(empty->header("content-length"));
}

TEST_F(LoopbackServerTest, ALaterAnswerFromAnotherThreadIsDelivered) {
    // Every request is parked. The answer is then given from the test thread, not from inside
    // handle.
    handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST http://ipc.tolvane.internal/x HTTP/1.1\r\nHost: ipc.tolvane.internal\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(handler_.wait_for(1));
    // Nothing may be readable within 50 ms, which shows the server sends nothing until the parked
    // callback is called.
    EXPECT_FALSE(connection.readable(std::chrono::milliseconds(50)));

    HttpResponse later;
    later.headers = {{"Tolvane-Response", "ok"}};
    later.body = "\"done\"";
    // No status is set, so the default is expected to arrive as 200. The custom header and the
    // body must reach the client.
    handler_.take_held()(later);
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("tolvane-response"), "ok");
    EXPECT_EQ(response->body, "\"done\"");
}

TEST_F(LoopbackServerTest, AnAnswerSlotDroppedUnansweredEndsTheRequest) {
    handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"));
    ASSERT_TRUE(handler_.wait_for(1));
    // take_held returns a temporary; assigning nullptr destroys the held callable without calling
    // it. The 500 that follows shows the server ends the request on its own.
    handler_.take_held() = nullptr;  // dropped on this thread, released on the loop's
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
}

TEST_F(LoopbackServerTest, AnAnswerAfterTheClientLeftIsDroppedQuietly) {
    // The connection closes at the end of the inner block, so the client is gone before the parked
    // answer is called.
    handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"));
        ASSERT_TRUE(handler_.wait_for(1));
    }
    handler_.take_held()(HttpResponse{});
    // The server still serves.
    handler_.answer = RecordingHandler{}.answer;
    auto response = testing::round_trip(port_, "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "seen");
}

TEST_F(LoopbackServerTest, AnAnswerAfterTheServerStoppedIsDroppedQuietly) {
    handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"));
    ASSERT_TRUE(handler_.wait_for(1));
    // The server is destroyed while a callback is still parked. Calling that callback afterwards
    // must neither crash nor write anything to the old connection.
    loop_.run([this] { server_.reset(); });
    handler_.take_held()(HttpResponse{});
    loop_.run([] {});  // the answer has been handled on the loop
    // Within 200 ms no response may arrive on the connection whose server is gone.
    EXPECT_FALSE(connection.read_response(std::chrono::milliseconds(200)).has_value());
}

// Every connection ends released, however its request ended: no descriptor is left behind.
enum class Answer { AtOnce, Later, SlotDropped, Never };
// Client names what the test does after sending. ResetsMidRequest resets the connection, while
// LeavesMidRequest and LeavesBeforeTheAnswer just let it close at the end of the loop body.
// Answer::Never parks every slot until the cleanup at the end.
enum class Client { ReadsTheAnswer, LeavesBeforeTheAnswer, LeavesMidRequest, ResetsMidRequest };
struct Traffic {
    const char* name;
    Answer answer;
    Client client;
    // With an empty request, the connection is opened and then closed or reset without any bytes.
    std::string request;  // empty: the client connects and sends nothing
};

class ConnectionsAreReleased : public LoopbackServerTest, public ::testing::WithParamInterface<Traffic> {};

// Each of 300 iterations opens one connection and then follows its Traffic case. Descriptor and
// loop-source counts taken first must be matched once the loop ends. Waits use i + 1 because seen_
// accumulates across iterations; for example, the third iteration waits for 3 requests.
TEST_P(ConnectionsAreReleased, AfterHundredsOfRequests) {
    const auto& c = GetParam();
    constexpr std::size_t kRequests = 300;
    handler_.answer_later = c.answer == Answer::Later;
    // For SlotDropped and Never the handler parks every slot. For Later it answers from a detached
    // thread.
    if (c.answer == Answer::SlotDropped || c.answer == Answer::Never)
        handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    const auto before = testing::open_descriptors();
    const auto sources_before = loop_.live_sources();

    for (std::size_t i = 0; i < kRequests; ++i) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.connected());
        if (!c.request.empty()) {
            ASSERT_TRUE(connection.send(c.request));
        }
        if (c.client == Client::ResetsMidRequest) {
            connection.reset();
            continue;
        }
        // An empty request has nothing to wait for, so the connection is just closed.
        if (c.request.empty()) continue;
        if (c.answer == Answer::SlotDropped) {
            // The slot can only be dropped once the handler has parked it, so the test waits for
            // this iteration's request first.
            ASSERT_TRUE(handler_.wait_for(i + 1));
            handler_.take_held() = nullptr;
        }
        if (c.client == Client::LeavesMidRequest) continue;
        if (c.client == Client::LeavesBeforeTheAnswer) {
            // Leaving only after the handler has the request ensures the answer, if any, comes
            // after the client has gone.
            ASSERT_TRUE(handler_.wait_for(i + 1));
            continue;
        }
        auto response = connection.read_response();
        ASSERT_TRUE(response) << i;
        // The server must close each connection after its single answer. The 5-second wait bounds
        // that.
        ASSERT_TRUE(connection.ended_by_peer(std::chrono::seconds(5))) << i;
    }
    // Both the total descriptor count and the socket count must return to the figures taken before
    // the first connection.
    auto after = testing::descriptors_back_to(before);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.sockets, before.sockets);

    // Answers that come after their clients left change nothing.
    for (auto& respond : handler_.take_all_held()) respond(HttpResponse{});
    // An empty run lets the loop process the answers just given before descriptors are counted
    // again.
    loop_.run([] {});
    after = testing::descriptors_back_to(before);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.sockets, before.sockets);
    // Nothing keeps watching a connection that is gone.
    EXPECT_EQ(sources_back_to(sources_before), sources_before);
}

// A page request with no body, and an IPC call whose Content-Length of 2 covers the body "{}".
const std::string kPageRequest = "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n";
const std::string kCallRequest =
    "POST http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// Every case pairs an answer mode with a way for the client to end. Partial requests stop
// mid-line, mid-header, after one byte or on a bare CR.
INSTANTIATE_TEST_SUITE_P(
    Loopback, ConnectionsAreReleased,
    ::testing::Values(
        Traffic{"AnsweredAtOnce", Answer::AtOnce, Client::ReadsTheAnswer, kPageRequest},
        Traffic{"AnsweredLater", Answer::Later, Client::ReadsTheAnswer, kCallRequest},
        Traffic{"SlotDroppedUnanswered", Answer::SlotDropped, Client::ReadsTheAnswer, kCallRequest},
        Traffic{"ClientLeavesBeforeTheAnswer", Answer::Never, Client::LeavesBeforeTheAnswer, kCallRequest},
        Traffic{"ClientLeavesBeforeALaterAnswer", Answer::Later, Client::LeavesBeforeTheAnswer, kCallRequest},
        Traffic{"ClientSendsHalfARequest", Answer::AtOnce, Client::LeavesMidRequest,
                "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app"},
        Traffic{"ClientSendsHalfARequestLine", Answer::AtOnce, Client::LeavesMidRequest, "GET http://app.tol"},
        Traffic{"ClientSendsOneByte", Answer::AtOnce, Client::LeavesMidRequest, "G"},
        Traffic{"ClientSendsALineEndingInCr", Answer::AtOnce, Client::LeavesMidRequest,
                "GET http://app.tolvane.internal/index.html HTTP/1.1\r"},
        Traffic{"ClientSendsNothing", Answer::AtOnce, Client::LeavesMidRequest, ""},
        Traffic{"ClientSendsOneByteThenResets", Answer::AtOnce, Client::ResetsMidRequest, "G"},
        Traffic{"ClientSendsHalfARequestThenResets", Answer::AtOnce, Client::ResetsMidRequest,
                "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app"},
        Traffic{"ClientSendsNothingThenResets", Answer::AtOnce, Client::ResetsMidRequest, ""},
        Traffic{"ClientResetsBeforeTheAnswer", Answer::Never, Client::ResetsMidRequest, kCallRequest}),
    [](const auto& test) { return test.param.name; });

// --- a client that misbehaves ---------------------------------------------------------------------

// Heads with a line that ends in CR alone: refused at once (400) or closed, never held.
struct Malformed {
    // head is sent as is, and the server must refuse it.
    const char* name;
    std::string head;
};

class MalformedHeads : public LoopbackServerTest, public ::testing::WithParamInterface<Malformed> {};

// Each malformed head must get a 400 and a server-side close within 5 seconds. The descriptor
// snapshot must be whole again once the client side is closed, and the handler must see nothing.
TEST_P(MalformedHeads, AreRefusedAndClosedAtOnce) {
    const auto before = testing::open_descriptors();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(GetParam().head));
    auto response = connection.read_response(std::chrono::seconds(5));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(connection.ended_by_peer(std::chrono::seconds(5)));
    connection.close();
    EXPECT_EQ(testing::descriptors_back_to(before), before);
    EXPECT_TRUE(handler_.seen().empty());
}

// The heads cover a bare CR ending a line, a request line without a version, an empty first line,
// a header folded onto the next line, and a header line without a colon.
INSTANTIATE_TEST_SUITE_P(
    Loopback, MalformedHeads,
    ::testing::Values(
        Malformed{"RequestLineEndsInCr", "GET http://app.tolvane.internal/ HTTP/1.1\rHost: app.tolvane.internal\r\r"},
        Malformed{"HeaderEndsInCr", "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\rX: 1\r\n\r\n"},
        Malformed{"EmptyLineIsCrAlone", "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\rX"},
        Malformed{"NoVersion", "GET http://app.tolvane.internal/\r\nHost: app.tolvane.internal\r\n\r\n"},
        Malformed{"EmptyFirstLine", "\r\n"},
        Malformed{"FoldedHeader",
                  "POST http://ipc.tolvane.internal/x HTTP/1.1\r\nHost: ipc.tolvane.internal\r\nContent-Length:\r\n 99999999\r\n\r\n"},
        Malformed{"HeaderWithoutColon", "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost app.tolvane.internal\r\n\r\n"}),
    [](const auto& test) { return test.param.name; });

// A head that never ends within its size is refused without being read further.
TEST_F(LoopbackServerTest, AHeadBeyondItsSizeIsRefused) {
    RawConnection connection(port_);
    // Filler lines of 112 bytes each are added until the head exceeds limits_.head_size. No blank
    // line is ever sent, so the head never ends and the server must answer 431.
    std::string head = "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n";
    while (head.size() <= limits_.head_size) head += "X-Filler: " + std::string(100, 'x') + "\r\n";
    ASSERT_TRUE(connection.send(head));
    auto response = connection.read_response(std::chrono::seconds(5));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 431);
    EXPECT_TRUE(connection.ended_by_peer(std::chrono::seconds(5)));
    EXPECT_TRUE(handler_.seen().empty());
}

// A request without the run's credentials is refused as soon as its head is read: its body is
// never read, however large it says it is, and it is never invited to send it.
struct LargeBody {
    // credentials decides whether the client sends the run's proxy credentials, and
    // expect_continue whether it asks for 100 Continue. status is the refusal expected.
    const char* name;
    bool credentials;
    bool expect_continue;
    int status;
};

class LargeBodies : public LoopbackServerTest, public ::testing::WithParamInterface<LargeBody> {};

// A memory figure of this process ("VmHWM:" its peak, "VmRSS:" now), in KiB.
std::size_t memory_kib(std::string_view field) {
    // Reads the line starting with `field` and parses its number; stoul skips the spaces before
    // it. It returns 0 when the file or field is absent, and the peak check then skips itself.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoul(line.substr(field.size()));
    return 0;
}
std::size_t resident_peak_kib() { return memory_kib("VmHWM:"); }
std::size_t resident_kib() { return memory_kib("VmRSS:"); }

TEST_P(LargeBodies, AreRefusedBeforeTheBodyIsRead) {
    const auto& c = GetParam();
    // A 64 MiB declared body, far beyond the body limit, which the 413 cases show.
    constexpr std::size_t kBody = 64 * 1024 * 1024;
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t resident_before = resident_kib();
    const auto before = testing::open_descriptors();

    RawConnection connection(port_, false, c.credentials ? testing::Credentials::Proxy : testing::Credentials::None);
    ASSERT_TRUE(connection.send("POST http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n" +
                                (c.expect_continue ? "Expect: 100-continue\r\n" : "") + "\r\n"));
    std::size_t sent = 0;
    std::thread sender;
    if (!c.expect_continue)
        sender = std::thread([&] { sent = connection.send_zeros(kBody, std::chrono::seconds(20)); });
    // The first answer is the refusal: no "100 Continue" before it.
    auto response = connection.read_response(std::chrono::seconds(10));
    // Joining before the assertions keeps the sender thread from outliving connection and `sent`,
    // which it captures by reference. It also makes `sent` final before it is compared.
    if (sender.joinable()) sender.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 407) {
        EXPECT_EQ(response->header("proxy-authenticate"), "Basic realm=\"tolvane\"");
    }
    EXPECT_EQ(response->header("connection"), "close");
    // Fewer bytes than declared got through, so the server stopped reading.
    EXPECT_LT(sent, kBody) << "the server read the whole body";
    connection.close();

    EXPECT_EQ(testing::descriptors_back_to(before), before);
    EXPECT_TRUE(handler_.seen().empty());
    // Nothing like the body's size was held, not even for a moment.
    const std::size_t peak = resident_peak_kib();
    // The process's peak may grow by less than 16 MiB over where it began, a quarter of the body.
    if (peak > 0) {
        EXPECT_LT(peak, resident_before + 16 * 1024) << "kiB";
    }
}

// Clients without credentials get 407 whatever their body size. Clients with credentials get 413
// for a body over the limit, both when asking to continue and when sending at once.
INSTANTIATE_TEST_SUITE_P(
    Loopback, LargeBodies,
    ::testing::Values(LargeBody{"WithoutCredentialsExpectingContinue", false, true, 407},
                      LargeBody{"WithoutCredentialsSentAtOnce", false, false, 407},
                      LargeBody{"OverTheLimitExpectingContinue", true, true, 413},
                      LargeBody{"OverTheLimitSentAtOnce", true, false, 413}),
    [](const auto& test) { return test.param.name; });

// A body up to the limit reaches the handler; one byte more is refused as soon as the head says so.
TEST_F(LoopbackServerTest, ABodyUpToItsLimitIsServed) {
    // The loop sends exactly the limit, with its body, which must get 200. It then sends one byte
    // more, with only its head, which must get 413 before any body is sent. Only the first request
    // reaches the handler.
    for (const std::size_t size : {limits_.body_size, limits_.body_size + 1}) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.send("POST http://ipc.tolvane.internal/x HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
                                    "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
        if (size <= limits_.body_size) {
            ASSERT_TRUE(connection.send(std::string(size, 'b')));
        }
        auto response = connection.read_response();
        ASSERT_TRUE(response) << size;
        EXPECT_EQ(response->status, size <= limits_.body_size ? 200 : 413) << size;
    }
    ASSERT_EQ(handler_.seen().size(), 1u);
    EXPECT_EQ(handler_.seen().at(0).body, std::string(limits_.body_size, 'b'));
}

// A chunked body gets no more bytes from the connection than the limit either.
TEST_F(LoopbackServerTest, AChunkedBodyBeyondTheLimitIsNotServed) {
    const auto before = testing::open_descriptors();
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST http://ipc.tolvane.internal/x HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"));
    // Each chunk is the hex size line "10000" (65536 bytes) plus its data and CRLF: 65545 bytes
    // per chunk. Sending stops once more than twice the limit has gone out, or when a send fails
    // because the server closed.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    std::size_t sent = 0;
    while (sent <= 2 * limits_.body_size && connection.send(chunk)) sent += chunk.size();
    connection.send("0\r\n\r\n");
    // The server must end the connection rather than serve the body. The terminating chunk sent
    // just before does not change that.
    EXPECT_TRUE(connection.ended_by_peer(std::chrono::seconds(10)));
    connection.close();
    EXPECT_EQ(testing::descriptors_back_to(before), before);
    EXPECT_TRUE(handler_.seen().empty());
}

// A head must arrive whole within its deadline: a short one here.
class HeadDeadline : public LoopbackServerTest {
protected:
    // 300 ms replaces the base fixture's minute. This constructor runs before SetUp starts the
    // server.
    HeadDeadline() { limits_.head_deadline = std::chrono::milliseconds(300); }
};

// There are three slow clients: one silent, one that sends only its request line, and one that
// trickles one byte every 50 ms, which is well under the deadline for each byte. All must be
// closed once the 300 ms deadline for the whole head has passed. The trickle loop ends early when
// a send fails after the close.
TEST_F(HeadDeadline, ALateHeadIsClosedAfterTheDeadline) {
    const auto before = testing::open_descriptors();
    const auto sources_before = loop_.live_sources();
    const auto start = std::chrono::steady_clock::now();
    RawConnection silent(port_);
    RawConnection line_only(port_);
    RawConnection trickle(port_);
    ASSERT_TRUE(line_only.send("GET http://app.tolvane.internal/ HTTP/1.1\r\n"));
    // One byte at a time, each well within the deadline, but the head never ends.
    const std::string line = "GET http://app.tolvane.internal/ HTTP/1.1\r\n";
    for (std::size_t i = 0; i < line.size() && trickle.send(line.substr(i, 1)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto* connection : {&silent, &line_only, &trickle}) {
        EXPECT_TRUE(connection->ended_by_peer(std::chrono::seconds(10)));
        // The check is cumulative from `start`, so none of the closes may come before the
        // deadline.
        EXPECT_GE(std::chrono::steady_clock::now() - start, limits_.head_deadline);
    }
    EXPECT_TRUE(handler_.seen().empty());
    for (auto* connection : {&silent, &line_only, &trickle}) connection->close();
    EXPECT_EQ(testing::descriptors_back_to(before), before);
    // No loop source may be left watching the closed connections.
    EXPECT_EQ(sources_back_to(sources_before), sources_before);

    // A head that comes in time is served, before and after the late ones.
    auto served = testing::round_trip(port_, "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "seen");
}

// Only so many connections wait for their heads; a new one drops the oldest.
class WaitingConnections : public LoopbackServerTest {
protected:
    // Eight connections may wait for their heads, so the ninth makes the oldest go.
    WaitingConnections() { limits_.waiting_connections = 8; }
};

// Eight connections each send "G" and wait. Each of three more then pushes out exactly one: for i
// = 0 the ninth connection ends idle[0], while idle[1] stays open with nothing readable.
TEST_F(WaitingConnections, BeyondTheirNumberTheOldestIsDropped) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < limits_.waiting_connections; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(idle.back()->send("G"));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // One more: the oldest waiting one goes, and only that one.
        idle.push_back(std::make_unique<RawConnection>(port_));
        ASSERT_TRUE(idle.back()->send("G"));
        EXPECT_TRUE(idle[i]->ended_by_peer(std::chrono::seconds(5))) << i;
        // Nothing readable within 20 ms means the next-oldest is neither closed nor answered.
        EXPECT_FALSE(idle[i + 1]->readable(std::chrono::milliseconds(20))) << i;
    }
    // A whole request still comes through, and so does the newest of the waiting ones.
    auto served = testing::round_trip(port_, "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "seen");
    // The newest idle connection, still waiting, finishes its head after the "G" sent earlier and
    // is served.
    ASSERT_TRUE(idle.back()->send("ET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"));
    auto last = idle.back()->read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body, "seen");
}

// --- running out of descriptors ---------------------------------------------------------------

// Lowers the process's soft limit on descriptors for a test, and gives it back after.
class DescriptorLimit {
public:
    // Only the soft limit is lowered; the hard limit is kept. ok_ records whether setrlimit
    // accepted the value. The destructor puts the saved pair back, soft limit included.
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }
    // Reads the current soft and hard limits of the process.
    static rlimit now() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return limit;
    }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST(DescriptorLimits, TheSoftLimitIsRaisedToTheHardOne) {
    const rlimit hard = DescriptorLimit::now();
    // The soft limit can only be lowered to 256 if the hard limit allows more. When the hard limit
    // is RLIM_INFINITY, the later check expects the soft limit to become unlimited too.
    if (hard.rlim_max != RLIM_INFINITY && hard.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower";
    DescriptorLimit lowered(256);
    ASSERT_TRUE(lowered.ok());
    ASSERT_EQ(DescriptorLimit::now().rlim_cur, 256u);
    // After this call the soft limit must equal the hard limit read before it was lowered.
    shell::loopback::raise_descriptor_limit();
    EXPECT_EQ(DescriptorLimit::now().rlim_cur, hard.rlim_max);
}

// With the process out of descriptors, the server rests instead of spinning on connections it
// cannot take, and serves again once clients leave.
TEST_F(LoopbackServerTest, OutOfDescriptorsTheServerRestsAndRecovers) {
    const auto before = testing::open_descriptors();
    std::vector<std::unique_ptr<RawConnection>> clients;
    {
        // The limit leaves about 40 descriptors beyond those already open, and each accepted
        // connection uses one on each side. Connecting should therefore stop well before 200
        // clients but after more than 10.
        DescriptorLimit lowered(before.open + 40);
        ASSERT_TRUE(lowered.ok());
        // Each connection costs a descriptor here and one in the server, until there are none.
        for (int i = 0; i < 200; ++i) {
            auto client = std::make_unique<RawConnection>(port_);
            if (!client->connected()) break;
            clients.push_back(std::move(client));
        }
        ASSERT_GT(clients.size(), 10u);
        ASSERT_LT(clients.size(), 200u) << "the descriptors never ran out";
        // The pause gives the server time to fail on accepting and settle into its rest before
        // turns are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The loop turns a few times a second (the rest's alarm), not without end.
        const auto turns = loop_.turns();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Fewer than 100 loop turns in 500 ms, which is under 200 a second.
        EXPECT_LT(loop_.turns() - turns, 100u);

        // Still out of descriptors: one more client may get a connection from the system but no
        // answer yet. Once the others leave, it is served. The server may take a descriptor that
        // a leaving client frees for a connection still queued in the system, so clients leave
        // until this one has one of its own.
        std::unique_ptr<RawConnection> late;
        // Each round frees two clients and tries a new late client, replacing the previous
        // attempt. Rounds repeat until the late client is connected or no clients remain.
        while (!clients.empty() && !(late && late->connected())) {
            clients.erase(clients.begin(), clients.begin() + std::min<std::size_t>(2, clients.size()));
            late = std::make_unique<RawConnection>(port_);
        }
        ASSERT_TRUE(late && late->connected());
        ASSERT_TRUE(late->send("GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n"));
        // The remaining clients leave, freeing descriptors, so the server can answer the late one.
        clients.clear();
        auto response = late->read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "seen");
    }
    // Leaving the block restores the descriptor limit. Every descriptor must be released, and the
    // server must go on serving.
    EXPECT_EQ(testing::descriptors_back_to(before), before);
    auto served = testing::round_trip(port_, "GET http://app.tolvane.internal/ HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "seen");
}


}  // namespace
}  // namespace tolvane
