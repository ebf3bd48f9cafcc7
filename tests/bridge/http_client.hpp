// A raw HTTP/1.1 client over a TCP socket to 127.0.0.1, for talking to the loopback server the
// way a browser's proxy code does (absolute-form targets, CONNECT) without any HTTP library.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::testing {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const;
};

// The credentials the loopback server under test asks of a client, as a proxy. Once they are
// set, a connection sends them with its first request (a Proxy-Authorization header after the
// request line), unless it is made without them.
void use_proxy_credentials(const std::string& username, const std::string& password);
enum class Credentials { Proxy, None };

class RawConnection {
public:
    // Connects to 127.0.0.1:port (or ::1 when `ipv6`); check `connected()`.
    explicit RawConnection(std::uint16_t port, bool ipv6 = false, Credentials credentials = Credentials::Proxy);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& text);
    // True when the peer has sent something (or closed) within `wait`.
    bool readable(std::chrono::milliseconds wait);
    // Reads one response; nothing when the connection ends first or nothing comes in time.
    std::optional<RawResponse> read_response(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer closes the connection within `wait` (what it sends meanwhile is kept).
    bool ended_by_peer(std::chrono::milliseconds wait);
    // Sends up to `total` bytes of body, for at most `limit`; returns how many went out.
    std::size_t send_zeros(std::size_t total, std::chrono::milliseconds limit);
    void close();
    // Closes with a reset instead of an orderly end.
    void reset();

private:
    int fd_ = -1;
    std::string buffer_;
    bool credentials_due_ = false;
};

// One request on a fresh connection.
std::optional<RawResponse> round_trip(std::uint16_t port, const std::string& request,
                                      Credentials credentials = Credentials::Proxy);

// This process's open file descriptors, and how many of them are sockets.
struct Descriptors {
    std::size_t open = 0;
    std::size_t sockets = 0;
    bool operator==(const Descriptors&) const = default;
};
Descriptors open_descriptors();
// Waits up to `wait` for the process's descriptors to be `wanted` again; returns the last count.
Descriptors descriptors_back_to(const Descriptors& wanted, std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace tolvane::testing
