#include "loopback_server.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <exception>
#include <utility>

namespace tolvane::shell::loopback {

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
    SoupServer* server = nullptr;
    backend::LoopbackHandler* handler = nullptr;
    std::uint16_t port = 0;

    ~Impl() {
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

backend::HttpRequest to_request(SoupServerMessage* msg) {
    backend::HttpRequest request;
    request.method = soup_server_message_get_method(msg);

    GUri* uri = soup_server_message_get_uri(msg);
    // libsoup takes the host from an absolute-form target and from the Host header otherwise;
    // the port never takes part.
    const char* host = g_uri_get_host(uri);
    request.host = ascii_lower(host ? host : "");
    const char* path = g_uri_get_path(uri);
    request.target = path && *path ? path : "/";
    if (const char* query = g_uri_get_query(uri)) request.target += std::string("?") + query;

    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
        request.headers.emplace_back(ascii_lower(name), value);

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
// comes; an exchange dropped unanswered ends the request with 500.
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
        if (!answered_) write(plain(500, "no answer"));
        g_signal_handler_disconnect(msg_, finished_id_);
        g_signal_handler_disconnect(msg_, disconnected_id_);
        g_object_unref(msg_);
        g_main_context_unref(context_);
    }

    static void on_gone(SoupServerMessage*, gpointer self) { static_cast<Exchange*>(self)->gone_ = true; }

    bool live() const { return !gone_ && !server_.expired(); }

    void write(const backend::HttpResponse& response) {
        if (answered_) return;
        answered_ = true;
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
    bool answered_ = false;
    bool paused_ = false;
    bool gone_ = false;
};

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* impl = static_cast<LoopbackServer::Impl*>(data);
    // A proxy request for another protocol is never ours to serve.
    const char* scheme = g_uri_get_scheme(soup_server_message_get_uri(msg));
    if (soup_server_message_get_method(msg) != SOUP_METHOD_CONNECT &&
        (!scheme || std::string_view(scheme) != "http")) {
        fill_response(msg, plain(403, "refused"));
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

}  // namespace

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoopbackServer::~LoopbackServer() = default;

Expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    backend::LoopbackHandler& handler) {
    auto impl = std::make_shared<Impl>();
    impl->handler = &handler;
    impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
    soup_server_add_handler(impl->server, nullptr, &on_request, impl.get(), nullptr);

    GError* error = nullptr;
    if (!soup_server_listen_local(impl->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        return unexpected("cannot listen on 127.0.0.1: " + message);
    }
    GSList* uris = soup_server_get_uris(impl->server);
    for (GSList* it = uris; it; it = it->next) {
        int port = g_uri_get_port(static_cast<GUri*>(it->data));
        if (port > 0 && impl->port == 0) impl->port = static_cast<std::uint16_t>(port);
    }
    g_slist_free_full(uris, [](gpointer uri) { g_uri_unref(static_cast<GUri*>(uri)); });
    if (impl->port == 0) return unexpected(std::string("the loopback server has no port"));
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::proxy_uri() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace tolvane::shell::loopback
