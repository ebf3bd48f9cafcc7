// The loopback HTTP server that serves the shell's own hosts. Web views reach it through their
// proxy settings, so requests arrive in absolute form. It forwards nothing anywhere: every
// request, CONNECT included, goes to the handler, which answers or refuses it, once it has
// authenticated as to a proxy; any other is refused before the handler.
//
// Threads: created, used and destroyed on the thread that runs its GLib main context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tolvane/platform/expected.hpp"
#include "tolvane/shell/backend.hpp"

namespace tolvane::shell::loopback {

class LoopbackServer {
public:
    // Listens on 127.0.0.1 only, on a port the system picks, in the calling thread's default
    // main context. The handler must outlive the server.
    static Expected<std::unique_ptr<LoopbackServer>, std::string> start(
        backend::LoopbackHandler& handler);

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

}  // namespace tolvane::shell::loopback
