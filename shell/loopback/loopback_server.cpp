#include "loopback_server.hpp"

#include <libsoup/soup.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/shell/secret.hpp"

namespace tolvane::shell::loopback {

// Connections are accepted here, their request heads read and judged here, and only then handed
// to libsoup one by one, not through libsoup's own listener: with that listener libsoup 3.2 keeps
// a connection alive after its answer and, when the client then closes it, drops it without
// closing its socket, whose descriptor stays open (half-closed) for the life of the process. A
// connection handed over by hand carries one request and is closed after its answer.
struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
    // A connection whose request head has not all arrived yet.
    struct Waiting {
        Impl* impl;
        GSocket* socket;
        gint64 deadline;  // monotonic, in microseconds
        GSource* watch = nullptr;
        std::string head;           // everything read so far
        std::size_t scanned = 0;    // how much of it has been looked at for the head's end
        std::size_t line_start = 0;
        std::list<Waiting>::iterator self;
    };

    SoupServer* server = nullptr;
    GSocket* listener = nullptr;
    GSource* accepting = nullptr;  // none while accepting rests
    GSource* deadline_alarm = nullptr;
    GSource* rest_alarm = nullptr;
    GMainContext* context = nullptr;
    backend::LoopbackHandler* handler = nullptr;
    std::uint16_t port = 0;
    LoopbackServer::Limits limits;
    std::list<Waiting> waiting;  // oldest first, so also in the order of their deadlines
    LoopbackServer::Credentials credentials;
    std::string authorization;  // the Proxy-Authorization value that carries them

    // Its socket is closed, unless it has been taken for libsoup.
    void forget(Waiting& w) {
        if (w.watch) {
            g_source_destroy(w.watch);
            g_source_unref(w.watch);
        }
        if (w.socket) {
            g_socket_close(w.socket, nullptr);
            g_object_unref(w.socket);
        }
        const bool oldest = w.self == waiting.begin();
        waiting.erase(w.self);
        if (oldest) arm_deadline();
        if (!accepting && listener) accept_again();  // a descriptor is free again
    }

    void arm_deadline() {
        if (deadline_alarm) g_source_set_ready_time(deadline_alarm, waiting.empty() ? -1 : waiting.front().deadline);
    }

    void accept_again();

    ~Impl() {
        if (accepting) {
            g_source_destroy(accepting);
            g_source_unref(accepting);
            accepting = nullptr;
        }
        if (listener) {
            g_socket_close(listener, nullptr);
            g_clear_object(&listener);
        }
        while (!waiting.empty()) forget(waiting.front());
        for (GSource* alarm : {deadline_alarm, rest_alarm}) {
            if (!alarm) continue;
            g_source_destroy(alarm);
            g_source_unref(alarm);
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
    // The head was judged before libsoup read it; judged again as libsoup reads it.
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

// --- the request head ----------------------------------------------------------------------------

// An input stream that gives first the bytes already read from a connection, then what follows on
// the connection itself, up to an allowance: libsoup reads the request again from its start.
// Closing it closes the connection.
struct ReplayInput {
    GInputStream parent;
    GIOStream* connection;
    GInputStream* base;  // the connection's own, pollable
    GBytes* replay;
    gsize offset;
    guint64 allowance;  // bytes still to be taken from the connection
};
struct ReplayInputClass {
    GInputStreamClass parent_class;
};

GObjectClass* replay_input_parent_class = nullptr;

ReplayInput* as_replay(gpointer stream) { return reinterpret_cast<ReplayInput*>(stream); }

bool replaying(const ReplayInput* self) { return self->offset < g_bytes_get_size(self->replay); }

gssize replay_some(ReplayInput* self, void* buffer, gsize count) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(self->replay, &size));
    const gsize n = std::min(count, size - self->offset);
    std::memcpy(buffer, data + self->offset, n);
    self->offset += n;
    return static_cast<gssize>(n);
}

// What may be asked of the connection; nothing once the allowance is spent.
bool within_allowance(ReplayInput* self, gsize& count, GError** error) {
    if (count == 0) return true;
    if (self->allowance == 0) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "the request body is too large");
        return false;
    }
    count = static_cast<gsize>(std::min<guint64>(count, self->allowance));
    return true;
}

gssize taken(ReplayInput* self, gssize n) {
    if (n > 0) self->allowance -= static_cast<guint64>(n);
    return n;
}

gssize replay_input_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
    auto* self = as_replay(stream);
    if (replaying(self)) return replay_some(self, buffer, count);
    if (!within_allowance(self, count, error)) return -1;
    return taken(self, g_input_stream_read(self->base, buffer, count, cancellable, error));
}

gboolean replay_input_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
    return g_io_stream_close(as_replay(stream)->connection, cancellable, error);
}

void replay_input_finalize(GObject* object) {
    auto* self = as_replay(object);
    g_clear_object(&self->connection);
    g_clear_pointer(&self->replay, g_bytes_unref);
    replay_input_parent_class->finalize(object);
}

gboolean replay_input_can_poll(GPollableInputStream*) { return TRUE; }

gboolean replay_input_is_readable(GPollableInputStream* stream) {
    auto* self = as_replay(stream);
    return replaying(self) || self->allowance == 0 ||
           g_pollable_input_stream_is_readable(G_POLLABLE_INPUT_STREAM(self->base));
}

GSource* replay_input_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    auto* self = as_replay(stream);
    // Readable at once while there is something to replay or an error to give.
    GSource* base = replaying(self) || self->allowance == 0
                        ? g_timeout_source_new(0)
                        : g_pollable_input_stream_create_source(G_POLLABLE_INPUT_STREAM(self->base), cancellable);
    GSource* source = g_pollable_source_new_full(stream, base, cancellable);
    g_source_unref(base);
    return source;
}

gssize replay_input_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
    auto* self = as_replay(stream);
    if (replaying(self)) return replay_some(self, buffer, count);
    if (!within_allowance(self, count, error)) return -1;
    return taken(self, g_pollable_input_stream_read_nonblocking(G_POLLABLE_INPUT_STREAM(self->base), buffer, count,
                                                                nullptr, error));
}

GType replay_input_get_type() {
    static const GType type = [] {
        const GType registered = g_type_register_static_simple(
            G_TYPE_INPUT_STREAM, "TolvaneReplayInput", sizeof(ReplayInputClass),
            [](gpointer klass, gpointer) {
                replay_input_parent_class = static_cast<GObjectClass*>(g_type_class_peek_parent(klass));
                static_cast<GObjectClass*>(klass)->finalize = &replay_input_finalize;
                static_cast<GInputStreamClass*>(klass)->read_fn = &replay_input_read;
                static_cast<GInputStreamClass*>(klass)->close_fn = &replay_input_close;
            },
            sizeof(ReplayInput), nullptr, static_cast<GTypeFlags>(0));
        const GInterfaceInfo pollable{
            [](gpointer iface, gpointer) {
                auto* pollable_iface = static_cast<GPollableInputStreamInterface*>(iface);
                pollable_iface->can_poll = &replay_input_can_poll;
                pollable_iface->is_readable = &replay_input_is_readable;
                pollable_iface->create_source = &replay_input_create_source;
                pollable_iface->read_nonblocking = &replay_input_read_nonblocking;
            },
            nullptr, nullptr};
        g_type_add_interface_static(registered, G_TYPE_POLLABLE_INPUT_STREAM, &pollable);
        return registered;
    }();
    return type;
}

// The connection as libsoup is to see it: the bytes in `replay` come first.
GIOStream* replaying_stream(GSocketConnection* connection, std::string_view replay, guint64 allowance) {
    auto* input = as_replay(g_object_new(replay_input_get_type(), nullptr));
    input->connection = G_IO_STREAM(g_object_ref(connection));
    input->base = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    input->replay = g_bytes_new(replay.data(), replay.size());
    input->allowance = allowance;
    GIOStream* stream = g_simple_io_stream_new(G_INPUT_STREAM(input), g_io_stream_get_output_stream(G_IO_STREAM(connection)));
    g_object_unref(input);
    return stream;
}

using Waiting = LoopbackServer::Impl::Waiting;

// A whole answer of our own, for a request that goes no further; the connection is closed after
// it, and whatever the client still sends is never read.
void refuse(Waiting& w, std::string_view status, std::string_view extra_headers = {}) {
    std::string answer = "HTTP/1.1 ";
    answer.append(status).append("\r\n").append(extra_headers).append("Connection: close\r\nContent-Length: 0\r\n\r\n");
    // A few bytes on a fresh connection: the socket's buffer takes them whole.
    [[maybe_unused]] const auto sent =
        ::send(g_socket_get_fd(w.socket), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    w.impl->forget(w);
}

bool same_name(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == b; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// What the server itself needs of a request head; libsoup parses it all again.
struct Head {
    std::string method, target;
    std::vector<std::string_view> authorizations;
    std::optional<std::uint64_t> content_length;  // the largest given; nothing when none or unreadable
    bool well_formed = false;
};

// `text`: the lines of the head, each ending in LF, with or without CR before it, no bare CR.
Head read_head(std::string_view text) {
    Head head;
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) break;
        lines.push_back(line);
    }
    if (lines.empty()) return head;
    // "METHOD SP target SP HTTP/x.y"
    const auto line = lines.front();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos || second == first + 1 ||
        line.find(' ', second + 1) != std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/"))
        return head;
    head.method = line.substr(0, first);
    head.target = line.substr(first + 1, second - first - 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto field = lines[i];
        // A header folded onto more lines could hide its value from this reading, not from libsoup's.
        if (field.front() == ' ' || field.front() == '\t') return head;
        const auto colon = field.find(':');
        if (colon == std::string_view::npos || colon == 0) return head;
        const auto name = field.substr(0, colon);
        const auto value = trimmed(field.substr(colon + 1));
        if (same_name(name, "proxy-authorization")) {
            head.authorizations.push_back(value);
        } else if (same_name(name, "content-length")) {
            // Digits only (anything else is libsoup's to refuse); too long a number to read here
            // is too long a body.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
            const std::uint64_t length = value.size() > 18 ? std::numeric_limits<std::uint64_t>::max()
                                                           : std::stoull(std::string(value));
            head.content_length = std::max(head.content_length.value_or(0), length);
        }
    }
    head.well_formed = true;
    return head;
}

void hand_over(Waiting& w, std::size_t head_end) {
    LoopbackServer::Impl* impl = w.impl;
    const Head head = read_head(std::string_view(w.head).substr(0, head_end));
    if (!head.well_formed) return refuse(w, "400 Bad Request");
    // Only a client given the run's credentials is served: one of the backend's own web views.
    if (head.authorizations.size() != 1 || !same_secret(head.authorizations.front(), impl->authorization))
        return refuse(w, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"tolvane\"\r\n");
    if (head.content_length && *head.content_length > impl->limits.body_size)
        return refuse(w, "413 Content Too Large");

    GSocket* socket = std::exchange(w.socket, nullptr);
    const std::string replay = std::move(w.head);
    impl->forget(w);

    GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
    // The body, however it is framed, gets no more bytes from the connection than the limit.
    const std::size_t body_read = replay.size() - head_end;
    const guint64 allowance = body_read < impl->limits.body_size ? impl->limits.body_size - body_read : 0;
    GIOStream* stream = replaying_stream(connection, replay, allowance);
    if (local && remote) {
        remember(remote, socket, head.method, head.target);
        GError* error = nullptr;
        // libsoup holds the connection from here on and closes it when it is done with it.
        if (!soup_server_accept_iostream(impl->server, stream, local, remote, &error)) {
            std::fprintf(stderr, "loopback: a connection was not taken: %s\n", error ? error->message : "unknown error");
            g_clear_error(&error);
        }
    }
    g_clear_object(&local);
    g_clear_object(&remote);
    g_object_unref(stream);  // closes the connection if libsoup did not take it
    g_object_unref(connection);
    g_object_unref(socket);
}

// Reads what has arrived and looks for the end of the head: an empty line.
gboolean on_head_bytes(GSocket* socket, GIOCondition, gpointer data) {
    auto& w = *static_cast<Waiting*>(data);
    const std::size_t head_size = w.impl->limits.head_size;
    char chunk[4096];
    const std::size_t room = std::min(sizeof chunk, head_size - std::min(head_size, w.head.size()));
    if (room == 0) {
        refuse(w, "431 Request Header Fields Too Large");
        return G_SOURCE_REMOVE;
    }
    const auto got = ::recv(g_socket_get_fd(socket), chunk, room, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return G_SOURCE_CONTINUE;
    if (got <= 0) {
        w.impl->forget(w);  // gone (closed or reset) before its request was whole
        return G_SOURCE_REMOVE;
    }
    w.head.append(chunk, static_cast<std::size_t>(got));
    for (; w.scanned < w.head.size(); ++w.scanned) {
        const char c = w.head[w.scanned];
        if (c == '\n') {
            const std::size_t length = w.scanned - w.line_start;
            const bool empty = length == 0 || (length == 1 && w.head[w.line_start] == '\r');
            w.line_start = w.scanned + 1;
            if (empty) {
                hand_over(w, w.line_start);
                return G_SOURCE_REMOVE;
            }
        } else if (w.scanned > 0 && w.head[w.scanned - 1] == '\r') {
            refuse(w, "400 Bad Request");  // a line that ends in CR alone
            return G_SOURCE_REMOVE;
        }
    }
    if (w.head.size() >= head_size) {
        refuse(w, "431 Request Header Fields Too Large");
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// --- accepting -----------------------------------------------------------------------------------

void admit(LoopbackServer::Impl* impl, int fd) {
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    if (!socket) {
        ::close(fd);
        return;
    }
    if (impl->waiting.size() >= impl->limits.waiting_connections && !impl->waiting.empty())
        impl->forget(impl->waiting.front());
    const gint64 deadline =
        g_get_monotonic_time() +
        std::chrono::duration_cast<std::chrono::microseconds>(impl->limits.head_deadline).count();
    auto& w = impl->waiting.emplace_back(LoopbackServer::Impl::Waiting{impl, socket, deadline, nullptr, {}, 0, 0, {}});
    w.self = std::prev(impl->waiting.end());
    w.watch = g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(w.watch, G_SOURCE_FUNC(&on_head_bytes), &w, nullptr);
    g_source_attach(w.watch, impl->context);
    if (impl->waiting.size() == 1) impl->arm_deadline();
}

// At most this many connections are taken in one turn of the loop, so that a flood of them does
// not keep the loop from everything else.
constexpr int kAcceptBurst = 64;

gboolean on_acceptable(GSocket* listener, GIOCondition, gpointer data) {
    auto* impl = static_cast<LoopbackServer::Impl*>(data);
    for (int i = 0; i < kAcceptBurst; ++i) {
        const int fd = ::accept4(g_socket_get_fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(impl, fd);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
        // Out of descriptors or memory: the pending connections stay queued, and the listener
        // stays readable, so watching it now would only spin. Rest until a connection is
        // released or a little time has passed.
        g_source_unref(std::exchange(impl->accepting, nullptr));
        g_source_set_ready_time(impl->rest_alarm, g_get_monotonic_time() +
                                                      std::chrono::duration_cast<std::chrono::microseconds>(
                                                          impl->limits.accept_rest)
                                                          .count());
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

void LoopbackServer::Impl::accept_again() {
    g_source_set_ready_time(rest_alarm, -1);
    accepting = g_socket_create_source(listener, G_IO_IN, nullptr);
    g_source_set_callback(accepting, G_SOURCE_FUNC(&on_acceptable), this, nullptr);
    g_source_attach(accepting, context);
}

namespace {

// A source that fires at the ready time it is given, and never by itself.
GSource* new_alarm(GMainContext* context, GSourceFunc fn, gpointer data) {
    static GSourceFuncs funcs = {
        nullptr, nullptr,
        [](GSource*, GSourceFunc callback, gpointer user_data) -> gboolean { return callback(user_data); },
        nullptr, nullptr, nullptr};
    GSource* alarm = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(alarm, fn, data, nullptr);
    g_source_set_ready_time(alarm, -1);
    g_source_attach(alarm, context);
    return alarm;
}

// Closes every connection whose head is late.
gboolean on_deadline(gpointer data) {
    auto* impl = static_cast<LoopbackServer::Impl*>(data);
    const gint64 now = g_get_monotonic_time();
    g_source_set_ready_time(impl->deadline_alarm, -1);
    while (!impl->waiting.empty() && impl->waiting.front().deadline <= now) impl->forget(impl->waiting.front());
    impl->arm_deadline();
    return G_SOURCE_CONTINUE;
}

gboolean on_rested(gpointer data) {
    auto* impl = static_cast<LoopbackServer::Impl*>(data);
    if (!impl->accepting) impl->accept_again();
    else g_source_set_ready_time(impl->rest_alarm, -1);
    return G_SOURCE_CONTINUE;
}

}  // namespace

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

Expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    backend::LoopbackHandler& handler) {
    return start(handler, Limits{});
}

Expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    backend::LoopbackHandler& handler, Limits limits) {
    auto impl = std::make_shared<Impl>();
    impl->handler = &handler;
    impl->limits = limits;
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

    GError* error = nullptr;
    auto failed = [&](const std::string& what) {
        std::string message = what + ": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return unexpected(message);
    };
    impl->listener = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
    if (!impl->listener) return failed("no socket to listen on");
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* wanted = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    const bool bound = g_socket_bind(impl->listener, wanted, FALSE, &error);
    g_object_unref(wanted);
    if (!bound) return failed("cannot listen on 127.0.0.1");
    // A page's requests come in a burst, each on a connection of its own: they wait in the queue
    // rather than being refused and tried again a second later.
    g_socket_set_listen_backlog(impl->listener, SOMAXCONN);
    if (!g_socket_listen(impl->listener, &error)) return failed("cannot listen on 127.0.0.1");
    GSocketAddress* local = g_socket_get_local_address(impl->listener, &error);
    if (!local) return failed("the loopback server has no address");
    impl->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
    if (impl->port == 0) return unexpected(std::string("the loopback server has no port"));

    impl->deadline_alarm = new_alarm(impl->context, &on_deadline, impl.get());
    impl->rest_alarm = new_alarm(impl->context, &on_rested, impl.get());
    impl->accept_again();
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

const LoopbackServer::Credentials& LoopbackServer::proxy_credentials() const { return impl_->credentials; }

std::string LoopbackServer::proxy_uri() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tolvane::shell::loopback
