// The libsoup adapter of the loopback server, against a recording handler: what reaches the
// handler from proxy-style requests, how answers are framed, and answers that come later.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

using Respond = std::function<void(HttpResponse)>;

// Records every request; answers at once with `answer`, or holds the answer slot when it
// gives nothing.
class RecordingHandler final : public shell::backend::LoopbackHandler {
public:
    std::function<std::optional<HttpResponse>(const HttpRequest&)> answer = [](const HttpRequest&) {
        HttpResponse r;
        r.headers = {{"Content-Type", "text/plain"}};
        r.body = "seen";
        return std::optional<HttpResponse>(r);
    };

    // Answers from a thread of its own, after the handler has returned.
    bool answer_later = false;

    void handle(HttpRequest request, Respond respond) override {
        auto answered = answer(request);
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(request));
        if (answered && answer_later)
            std::thread([respond = std::move(respond), r = std::move(*answered)] { respond(r); }).detach();
        else if (answered) respond(std::move(*answered));
        else held_.push_back(std::move(respond));
        changed_.notify_all();
    }

    // Waits until `n` requests have arrived.
    bool wait_for(std::size_t n) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    }
    std::vector<HttpRequest> seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    std::vector<Respond> take_all_held() {
        std::lock_guard guard(lock_);
        return std::exchange(held_, {});
    }
    Respond take_held() {
        std::lock_guard guard(lock_);
        auto respond = std::move(held_.front());
        held_.erase(held_.begin());
        return respond;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<HttpRequest> seen_;
    std::vector<Respond> held_;
};

class LoopbackServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A critical warning from GLib or libsoup is a fault here.
        loop_.run([] { g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)); });
        auto started = loop_.run([this] { return LoopbackServer::start(handler_); });
        ASSERT_TRUE(started) << started.error();
        server_ = std::move(*started);
        port_ = server_->port();
        testing::use_proxy_credentials(server_->proxy_credentials().username, server_->proxy_credentials().password);
    }
    void TearDown() override {
        loop_.run([this] { server_.reset(); });
    }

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

struct Forwarded {
    const char* name;
    std::string request;
    std::string method, host, target;
};

class ForwardedRequests : public LoopbackServerTest, public ::testing::WithParamInterface<Forwarded> {};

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
    EXPECT_GE(mine.password.size(), 32u);
    const std::string request = "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n";
    auto basic = [](const std::string& pair) {
        gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(pair.data()), pair.size());
        std::string out = std::string("Basic ") + encoded;
        g_free(encoded);
        return out;
    };
    for (const std::string& extra : {
             std::string(),
             "Proxy-Authorization: " + basic(mine.username + ":" + std::string(mine.password.size(), '0')) + "\r\n",
             "Proxy-Authorization: " + basic(mine.username + ":") + "\r\n",
             "Proxy-Authorization: " + basic("someone:" + mine.password) + "\r\n",
             std::string("Proxy-Authorization: Basic\r\n"),
             "Proxy-Authorization: " + mine.password + "\r\n",
             "Authorization: " + basic(mine.username + ":" + mine.password) + "\r\n",
         }) {
        auto response = testing::round_trip(port_, request + extra + "\r\n", testing::Credentials::None);
        ASSERT_TRUE(response) << extra;
        EXPECT_EQ(response->status, 407) << extra;
        EXPECT_EQ(response->header("proxy-authenticate"), "Basic realm=\"tolvane\"");
        EXPECT_TRUE(response->body.empty()) << extra;
    }
    EXPECT_TRUE(handler_.seen().empty());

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
    auto other = loop_.run([&] { return LoopbackServer::start(other_handler); });
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->proxy_credentials().password, server_->proxy_credentials().password);
    loop_.run([&] { other->reset(); });
}

TEST_F(LoopbackServerTest, HeadersAndBodyReachTheHandler) {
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
    bool lower_names = std::all_of(seen.headers.begin(), seen.headers.end(), [](const auto& h) {
        return std::none_of(h.first.begin(), h.first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    });
    EXPECT_TRUE(lower_names);
}

TEST_F(LoopbackServerTest, OtherSchemesAreRefusedBeforeTheHandler) {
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

    auto empty = testing::round_trip(port_, "GET http://app.tolvane.internal/empty HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_FALSE(empty->header("content-length"));
}

TEST_F(LoopbackServerTest, ALaterAnswerFromAnotherThreadIsDelivered) {
    handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("POST http://ipc.tolvane.internal/x HTTP/1.1\r\nHost: ipc.tolvane.internal\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(handler_.wait_for(1));
    EXPECT_FALSE(connection.readable(std::chrono::milliseconds(50)));

    HttpResponse later;
    later.headers = {{"Tolvane-Response", "ok"}};
    later.body = "\"done\"";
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
    handler_.take_held() = nullptr;  // dropped on this thread, released on the loop's
    auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 500);
}

TEST_F(LoopbackServerTest, AnAnswerAfterTheClientLeftIsDroppedQuietly) {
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
    loop_.run([this] { server_.reset(); });
    handler_.take_held()(HttpResponse{});
    loop_.run([] {});  // the answer has been handled on the loop
    EXPECT_FALSE(connection.read_response(std::chrono::milliseconds(200)).has_value());
}

// Every connection ends released, however its request ended: no descriptor is left behind.
enum class Answer { AtOnce, Later, SlotDropped, Never };
enum class Client { ReadsTheAnswer, LeavesBeforeTheAnswer, LeavesMidRequest };
struct Traffic {
    const char* name;
    Answer answer;
    Client client;
    std::string request;  // empty: the client connects and sends nothing
};

class ConnectionsAreReleased : public LoopbackServerTest, public ::testing::WithParamInterface<Traffic> {};

TEST_P(ConnectionsAreReleased, AfterHundredsOfRequests) {
    const auto& c = GetParam();
    constexpr std::size_t kRequests = 300;
    handler_.answer_later = c.answer == Answer::Later;
    if (c.answer == Answer::SlotDropped || c.answer == Answer::Never)
        handler_.answer = [](const HttpRequest&) { return std::optional<HttpResponse>(); };
    const auto before = testing::open_descriptors();

    for (std::size_t i = 0; i < kRequests; ++i) {
        RawConnection connection(port_);
        ASSERT_TRUE(connection.connected());
        if (c.request.empty()) continue;
        ASSERT_TRUE(connection.send(c.request));
        if (c.answer == Answer::SlotDropped) {
            ASSERT_TRUE(handler_.wait_for(i + 1));
            handler_.take_held() = nullptr;
        }
        if (c.client == Client::LeavesMidRequest) continue;
        if (c.client == Client::LeavesBeforeTheAnswer) {
            ASSERT_TRUE(handler_.wait_for(i + 1));
            continue;
        }
        auto response = connection.read_response();
        ASSERT_TRUE(response) << i;
        ASSERT_TRUE(connection.ended_by_peer(std::chrono::seconds(5))) << i;
    }
    auto after = testing::descriptors_back_to(before);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.sockets, before.sockets);

    // Answers that come after their clients left change nothing.
    for (auto& respond : handler_.take_all_held()) respond(HttpResponse{});
    loop_.run([] {});
    after = testing::descriptors_back_to(before);
    EXPECT_EQ(after.open, before.open);
    EXPECT_EQ(after.sockets, before.sockets);
}

const std::string kPageRequest = "GET http://app.tolvane.internal/index.html HTTP/1.1\r\nHost: app.tolvane.internal\r\n\r\n";
const std::string kCallRequest =
    "POST http://ipc.tolvane.internal/connect_server HTTP/1.1\r\nHost: ipc.tolvane.internal\r\n"
    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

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
        Traffic{"ClientSendsNothing", Answer::AtOnce, Client::LeavesMidRequest, ""}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tolvane
