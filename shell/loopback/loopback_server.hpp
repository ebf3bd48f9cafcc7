// The loopback HTTP server that serves the shell's own hosts. Web views reach it through their
// proxy settings, so requests arrive in absolute form. It forwards nothing anywhere: every
// request, CONNECT included, goes to the handler, which answers or refuses it, once it has
// authenticated as to a proxy; any other is refused before the handler.
//
// Any local process can connect to it, so what a connection may cost is bounded: its request
// head must arrive whole within a deadline and a size, only so many connections may wait for
// theirs, a client without the run's credentials is refused before its body is read, and a body
// has a size limit.
//
// Threads: created, used and destroyed on the thread that runs its GLib main context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tolvane/platform/expected.hpp"
#include "tolvane/shell/backend.hpp"

namespace tolvane::shell::loopback {

class LoopbackServer {
public:
    struct Limits {
        // From the connection's acceptance to the end of its request head.
        std::chrono::milliseconds head_deadline{std::chrono::seconds(10)};
        // The request line and headers together.
        std::size_t head_size = 32 * 1024;
        // An authenticated request's body; the picker's calls are a few hundred bytes.
        std::size_t body_size = 1024 * 1024;
        // Connections whose head has not all arrived; a new one beyond them drops the oldest.
        std::size_t waiting_connections = 256;
        // How long accepting rests when the process is out of descriptors, unless a connection
        // is released sooner.
        std::chrono::milliseconds accept_rest{100};
    };

    // Listens on 127.0.0.1 only, on a port the system picks, in the calling thread's default
    // main context. The handler must outlive the server.
    static Expected<std::unique_ptr<LoopbackServer>, std::string> start(backend::LoopbackHandler& handler);
    static Expected<std::unique_ptr<LoopbackServer>, std::string> start(backend::LoopbackHandler& handler,
                                                                         Limits limits);

    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", for a web view's proxy settings.
    std::string proxy_uri() const;

    // Every request must authenticate to the server as to a proxy, with these, drawn per run.
    // Only the backend's own web views are given them, by the backend itself; they never enter
    // a page, a log or a command line.
    struct Credentials {
        std::string username;
        std::string password;
    };
    const Credentials& proxy_credentials() const;

    struct Impl;

private:
    explicit LoopbackServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Raises the process's soft limit on open descriptors to its hard limit, so that idle local
// connections do not run the program out of them early. Nothing happens when it cannot.
void raise_descriptor_limit();

}  // namespace tolvane::shell::loopback
