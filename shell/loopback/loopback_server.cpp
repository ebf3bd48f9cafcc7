#include "loopback_server.hpp"

#include <libsoup/soup.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/shell/secret.hpp"

namespace tolvane::shell::loopback {

// Connections are accepted here and handed to libsoup one by one, not through libsoup's own
// listener: with that listener libsoup 3.2 keeps a connection alive after its answer and, when
// the client then closes it, drops it without closing its socket, whose descriptor stays open
// (half-closed) for the life of the process. A connection handed over by hand carries one
// request and is closed after its answer.
struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
    // A connection whose request line has not all arrived yet.
    struct Waiting {
        Impl* impl;
        GSocketConnection* connection;
        GSource* source = nullptr;
    };

    SoupServer* server = nullptr;
    GSocketService* service = nullptr;
    GMainContext* context = nullptr;
    backend::LoopbackHandler* handler = nullptr;
    std::uint16_t port = 0;
    std::vector<Waiting*> waiting;
    LoopbackServer::Credentials credentials;
    std::string authorization;  // the Proxy-Authorization value that carries them

    void forget(Waiting* w) {
        std::erase(waiting, w);
        if (w->source) {
            g_source_destroy(w->source);
            g_source_unref(w->source);
        }
        g_object_unref(w->connection);
        delete w;
    }

    ~Impl() {
        while (!waiting.empty()) forget(waiting.back());
        if (service) {
            g_signal_handlers_disconnect_by_data(service, this);
            g_socket_service_stop(service);
            g_socket_listener_close(G_SOCKET_LISTENER(service));
            g_object_unref(service);
        }
        if (context) g_main_context_unref(context);
        if (!server) return;
        soup_server_disconnect(server);
        g_object_unref(server);
    }
};

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Runs `fn` on the thread that owns `context`: at once when that is this thread.
void on_context(GMainContext* context, std::function<void()> fn) {
    if (g_main_context_is_owner(context)) {
        fn();
        return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the server knows of a connection beyond what libsoup keeps: its socket (libsoup knows only
// the stream of a connection handed to it) and the request target exactly as the client wrote it
// (libsoup resolves dot segments and percent-encoded characters in the path before anyone sees
// it). They travel with the client's address, which libsoup keeps for the connection.
struct ConnectionFacts {
    GWeakRef socket;  // weakly: the socket lives exactly as long as its connection
    std::string method;
    std::string target;
};

GQuark facts_quark() {
    static const GQuark quark = g_quark_from_static_string("tolvane-loopback-connection");
    return quark;
}

void remember(GSocketAddress* remote, GSocket* socket, std::string method, std::string target) {
    auto* facts = new ConnectionFacts{{}, std::move(method), std::move(target)};
    g_weak_ref_init(&facts->socket, socket);
    g_object_set_qdata_full(G_OBJECT(remote), facts_quark(), facts, [](gpointer data) {
        auto* held = static_cast<ConnectionFacts*>(data);
        g_weak_ref_clear(&held->socket);
        delete held;
    });
}

const ConnectionFacts* facts_of(SoupServerMessage* msg) {
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    return remote ? static_cast<const ConnectionFacts*>(g_object_get_qdata(G_OBJECT(remote), facts_quark())) : nullptr;
}

// A new reference, or nothing.
GSocket* socket_of(SoupServerMessage* msg) {
    auto* facts = const_cast<ConnectionFacts*>(facts_of(msg));
    return facts ? static_cast<GSocket*>(g_weak_ref_get(&facts->socket)) : nullptr;
}

// The path and query of a request target as sent: an absolute-form target loses its scheme and
// authority, and nothing else changes.
std::string path_of_target(std::string_view target) {
    if (auto scheme_end = target.find("://"); scheme_end != std::string_view::npos && !target.starts_with("/")) {
        target.remove_prefix(scheme_end + 3);
        const auto path = target.find_first_of("/?#");
        if (path == std::string_view::npos) return "/";
        target.remove_prefix(path);
        if (target.front() != '/') return "/" + std::string(target);
    }
    return std::string(target);
}

backend::HttpRequest to_request(SoupServerMessage* msg) {
    backend::HttpRequest request;
    request.method = soup_server_message_get_method(msg);

    GUri* uri = soup_server_message_get_uri(msg);
    // libsoup takes the host from an absolute-form target and from the Host header otherwise;
    // the port never takes part.
    const char* host = g_uri_get_host(uri);
    request.host = ascii_lower(host ? host : "");
    // The target as the client wrote it; for CONNECT, which names no path, "/".
    const ConnectionFacts* facts = facts_of(msg);
    request.target = facts && request.method != SOUP_METHOD_CONNECT ? path_of_target(facts->target) : "/";

    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        auto lowered = ascii_lower(name);
        if (lowered == "proxy-authorization") continue;  // the server's own business
        request.headers.emplace_back(std::move(lowered), value);
    }

    if (GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg))) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        if (data) request.body.assign(data, size);
        g_bytes_unref(body);
    }
    return request;
}

void fill_response(SoupServerMessage* msg, const backend::HttpResponse& response) {
    soup_server_message_set_status(msg, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    // Said to the client too, so that it never sends a second request on this connection.
    soup_message_headers_replace(headers, "Connection", "close");
    for (const auto& [name, value] : response.headers) {
        // libsoup frames the body itself.
        auto lowered = ascii_lower(name);
        if (lowered == "content-length" || lowered == "transfer-encoding" || lowered == "connection")
            continue;
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    const bool bodiless = response.status == SOUP_STATUS_NO_CONTENT ||
                          response.status == SOUP_STATUS_NOT_MODIFIED ||
                          SOUP_STATUS_IS_INFORMATIONAL(response.status);
    if (bodiless) return;
    soup_message_headers_set_content_length(headers, static_cast<goffset>(response.body.size()));
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY,
                             response.body.data(), response.body.size());
}

backend::HttpResponse plain(int status, std::string body) {
    backend::HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = std::move(body);
    return response;
}

// One request waiting for the handler's answer. The message stays paused until the answer
// comes; an exchange dropped unanswered ends the request with 500. While it waits, libsoup reads
// nothing from the connection, so the exchange itself watches for the client leaving and then
// ends the request at once: its connection is released without waiting for the answer.
class Exchange {
public:
    static std::shared_ptr<Exchange> open(SoupServerMessage* msg,
                                          std::weak_ptr<LoopbackServer::Impl> server) {
        auto* exchange = new Exchange(msg, std::move(server));
        // Released on the server's thread, whichever thread lets go last.
        return std::shared_ptr<Exchange>(exchange, [](Exchange* e) {
            GMainContext* context = e->context_;
            on_context(context, [e] { delete e; });
        });
    }

    // Any thread; the answer is written on the server's thread.
    static void answer(const std::shared_ptr<Exchange>& self, backend::HttpResponse response) {
        on_context(self->context_, [self, response = std::move(response)] { self->write(response); });
    }

    // Server's thread, right after the handler returned.
    void pause_if_waiting() {
        if (answered_ || !live()) return;
        soup_server_message_pause(msg_);
        paused_ = true;
        watch_client();
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

private:
    Exchange(SoupServerMessage* msg, std::weak_ptr<LoopbackServer::Impl> server)
        : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))),
          context_(g_main_context_ref_thread_default()),
          server_(std::move(server)) {
        finished_id_ = g_signal_connect(msg_, "finished", G_CALLBACK(&Exchange::on_gone), this);
        disconnected_id_ = g_signal_connect(msg_, "disconnected", G_CALLBACK(&Exchange::on_gone), this);
    }

    ~Exchange() {
        stop_watching();
        if (!answered_) write(plain(500, "no answer"));
        g_signal_handler_disconnect(msg_, finished_id_);
        g_signal_handler_disconnect(msg_, disconnected_id_);
        g_object_unref(msg_);
        g_main_context_unref(context_);
    }

    static void on_gone(SoupServerMessage*, gpointer self) { static_cast<Exchange*>(self)->gone_ = true; }

    bool live() const { return !gone_ && !server_.expired(); }

    void watch_client() {
        GSocket* socket = socket_of(msg_);
        if (!socket) return;
        watch_ = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
        g_object_unref(socket);  // the source holds its own
        g_source_set_callback(watch_, G_SOURCE_FUNC(&Exchange::on_client_readable), this, nullptr);
        g_source_attach(watch_, context_);
    }

    void stop_watching() {
        if (!watch_) return;
        g_source_destroy(watch_);
        g_source_unref(watch_);
        watch_ = nullptr;
    }

    // The client sent more (it pipelines; its next request waits its turn) or went away.
    static gboolean on_client_readable(GSocket* socket, GIOCondition, gpointer data) {
        auto* self = static_cast<Exchange*>(data);
        char byte;
        const auto peeked = ::recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
        g_source_unref(std::exchange(self->watch_, nullptr));
        // Gone: the answer is written now, to nobody, which ends the request and its connection.
        if (peeked <= 0) self->write(plain(500, "the client left"));
        return G_SOURCE_REMOVE;
    }

    void write(const backend::HttpResponse& response) {
        if (answered_) return;
        answered_ = true;
        stop_watching();
        if (!live()) return;  // the client or the server went away meanwhile
        fill_response(msg_, response);
        if (paused_) {
            paused_ = false;
            soup_server_message_unpause(msg_);
        }
    }

    SoupServerMessage* msg_;
    GMainContext* context_;
    std::weak_ptr<LoopbackServer::Impl> server_;
    gulong finished_id_ = 0;
    gulong disconnected_id_ = 0;
    GSource* watch_ = nullptr;
    bool answered_ = false;
    bool paused_ = false;
    bool gone_ = false;
};

bool authenticated(SoupServerMessage* msg, const LoopbackServer::Impl& impl) {
    const char* given =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Proxy-Authorization");
    return given && same_secret(given, impl.authorization);
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* impl = static_cast<LoopbackServer::Impl*>(data);
    // Only a client given the run's credentials is served: one of the backend's own web views.
    if (!authenticated(msg, *impl)) {
        backend::HttpResponse refused;
        refused.status = 407;
        refused.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"tolvane\"");
        fill_response(msg, refused);
        return;
    }
    // A proxy request for another protocol is never ours to serve.
    const char* scheme = g_uri_get_scheme(soup_server_message_get_uri(msg));
    if (soup_server_message_get_method(msg) != SOUP_METHOD_CONNECT &&
        (!scheme || std::string_view(scheme) != "http")) {
        fill_response(msg, plain(403, "refused"));
        return;
    }

    // One request per connection: the request line read before libsoup took over is this one's.
    const ConnectionFacts* facts = facts_of(msg);
    if (!facts || facts->method != soup_server_message_get_method(msg)) {
        fill_response(msg, plain(400, "refused"));
        return;
    }

    auto exchange = Exchange::open(msg, impl->weak_from_this());
    try {
        impl->handler->handle(to_request(msg), [exchange](backend::HttpResponse response) {
            Exchange::answer(exchange, std::move(response));
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loopback: the handler failed: %s\n", e.what());
        Exchange::answer(exchange, plain(500, "internal error"));
    } catch (...) {
        std::fprintf(stderr, "loopback: the handler failed\n");
        Exchange::answer(exchange, plain(500, "internal error"));
    }
    exchange->pause_if_waiting();
}

// The longest request line read; a longer one is refused.
constexpr std::size_t kRequestLineLimit = 8192;

void hand_over(LoopbackServer::Impl::Waiting* w, std::string_view line) {
    LoopbackServer::Impl* impl = w->impl;
    GSocketConnection* connection = G_SOCKET_CONNECTION(g_object_ref(w->connection));
    impl->forget(w);

    // "METHOD SP target SP version"; anything else is left to libsoup, which refuses it.
    std::string method, target;
    if (auto space = line.find(' '); space != std::string_view::npos) {
        method = line.substr(0, space);
        auto rest = line.substr(space + 1);
        target = rest.substr(0, rest.find(' '));
    }
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    if (local && remote) {
        remember(remote, g_socket_connection_get_socket(connection), std::move(method), std::move(target));
        GError* error = nullptr;
        // libsoup holds the connection from here on and closes it when it is done with it.
        if (!soup_server_accept_iostream(impl->server, G_IO_STREAM(connection), local, remote, &error)) {
            std::fprintf(stderr, "loopback: a connection was not taken: %s\n", error ? error->message : "unknown error");
            g_clear_error(&error);
        }
    }
    g_clear_object(&local);
    g_clear_object(&remote);
    g_object_unref(connection);
}

void watch_for_request_line(LoopbackServer::Impl::Waiting* w);

// Looks at what has arrived without taking it: libsoup reads it all again.
gboolean on_first_bytes(GSocket* socket, GIOCondition, gpointer data) {
    auto* w = static_cast<LoopbackServer::Impl::Waiting*>(data);
    char head[kRequestLineLimit];
    const auto peeked = ::recv(g_socket_get_fd(socket), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (peeked <= 0) {
        w->impl->forget(w);  // gone before it asked for anything
        return G_SOURCE_REMOVE;
    }
    const std::string_view seen(head, static_cast<std::size_t>(peeked));
    if (auto end = seen.find('\n'); end != std::string_view::npos) {
        auto line = seen.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        hand_over(w, line);
        return G_SOURCE_REMOVE;
    }
    if (seen.size() == sizeof head) {
        hand_over(w, {});
        return G_SOURCE_REMOVE;
    }
    // Part of the line: the socket stays readable with it, so look again a little later.
    g_source_unref(std::exchange(w->source, nullptr));
    w->source = g_timeout_source_new(10);
    g_source_set_callback(
        w->source,
        [](gpointer later) -> gboolean {
            auto* again = static_cast<LoopbackServer::Impl::Waiting*>(later);
            g_source_unref(std::exchange(again->source, nullptr));
            watch_for_request_line(again);
            return G_SOURCE_REMOVE;
        },
        w, nullptr);
    g_source_attach(w->source, w->impl->context);
    return G_SOURCE_REMOVE;
}

void watch_for_request_line(LoopbackServer::Impl::Waiting* w) {
    w->source = g_socket_create_source(g_socket_connection_get_socket(w->connection),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(w->source, G_SOURCE_FUNC(&on_first_bytes), w, nullptr);
    g_source_attach(w->source, w->impl->context);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    auto* impl = static_cast<LoopbackServer::Impl*>(data);
    auto* w = new LoopbackServer::Impl::Waiting{impl, G_SOCKET_CONNECTION(g_object_ref(connection))};
    impl->waiting.push_back(w);
    watch_for_request_line(w);
    return TRUE;
}

}  // namespace

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

Expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    backend::LoopbackHandler& handler) {
    auto impl = std::make_shared<Impl>();
    impl->handler = &handler;
    impl->credentials = {"tolvane", draw_secret()};
    if (impl->credentials.password.empty()) return unexpected(std::string("no random bytes for the proxy secret"));
    gchar* pair = g_base64_encode(reinterpret_cast<const guchar*>((impl->credentials.username + ":" +
                                                                   impl->credentials.password).c_str()),
                                  impl->credentials.username.size() + 1 + impl->credentials.password.size());
    impl->authorization = std::string("Basic ") + pair;
    g_free(pair);
    impl->context = g_main_context_ref_thread_default();
    impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
    soup_server_add_handler(impl->server, nullptr, &on_request, impl.get(), nullptr);

    impl->service = g_socket_service_new();
    // A page's requests come in a burst, each on a connection of its own: they wait in the queue
    // rather than being refused and tried again a second later.
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(impl->service), SOMAXCONN);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* wanted = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), wanted,
                                                         G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                                                         nullptr, &bound, &error);
    g_object_unref(wanted);
    if (!listening) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return unexpected("cannot listen on 127.0.0.1: " + message);
    }
    impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    if (impl->port == 0) return unexpected(std::string("the loopback server has no port"));
    g_signal_connect(impl->service, "incoming", G_CALLBACK(&on_incoming), impl.get());
    g_socket_service_start(impl->service);
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

const LoopbackServer::Credentials& LoopbackServer::proxy_credentials() const { return impl_->credentials; }

std::string LoopbackServer::proxy_uri() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace tolvane::shell::loopback
