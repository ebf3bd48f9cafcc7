/*
 * Speaks HTTP/1.1 by hand over loopback sockets. A RawConnection writes requests with send, which
 * adds the stored proxy header to the first one. It reads with read_response and ended_by_peer,
 * which share one buffer, so bytes read past one response stay for the next call.
 * use_proxy_credentials has to run before a connection is built, since the constructor decides
 * then whether that connection sends them. The descriptor counts come from /proc/self/fd.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tolvane::testing {

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

// Compares exactly, so the name must already be lower case; of repeated headers the first one
// wins.
std::optional<std::string> RawResponse::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

namespace {
// Stays empty until use_proxy_credentials runs; while it is empty, no connection adds a
// Proxy-Authorization header.
std::string g_proxy_authorization;  // set before any connection is made
}  // namespace

void use_proxy_credentials(const std::string& username, const std::string& password) {
    static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string pair = username + ":" + password;
    std::string encoded;
    // Packs up to three bytes into 24 bits and emits four characters, padding with '=' where bytes
    // run out: "a:b" gives "YTpi", and a two-byte "a:" gives three characters and one '='.
    for (std::size_t i = 0; i < pair.size(); i += 3) {
        unsigned n = static_cast<unsigned char>(pair[i]) << 16;
        if (i + 1 < pair.size()) n |= static_cast<unsigned char>(pair[i + 1]) << 8;
        if (i + 2 < pair.size()) n |= static_cast<unsigned char>(pair[i + 2]);
        encoded += kBase64[(n >> 18) & 63];
        encoded += kBase64[(n >> 12) & 63];
        encoded += i + 1 < pair.size() ? kBase64[(n >> 6) & 63] : '=';
        encoded += i + 2 < pair.size() ? kBase64[n & 63] : '=';
    }
    g_proxy_authorization = "Basic " + encoded;
}

RawConnection::RawConnection(std::uint16_t port, bool ipv6, Credentials credentials)
    : credentials_due_(credentials == Credentials::Proxy && !g_proxy_authorization.empty()) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int rc;
    if (ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void RawConnection::reset() {
    if (fd_ < 0) return;
    // A zero linger time makes the close that follows send a TCP reset and drop any unsent data.
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close();
}

std::size_t RawConnection::send_zeros(std::size_t total, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string chunk(64 * 1024, '0');
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < total) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLOUT, 0};
        // Stops once the deadline passes or the socket stays unwritable for the time left, so a
        // peer that stops reading gets fewer than total bytes.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        auto n = ::send(fd_, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        // MSG_DONTWAIT turns a full buffer into EAGAIN, which goes back to poll; MSG_NOSIGNAL
        // turns a write to a closed peer into an error rather than SIGPIPE.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

bool RawConnection::send(const std::string& text) {
    std::string bytes = text;
    // The header goes right after the request line, once per connection; text with no CRLF is sent
    // as it is, and the header stays due.
    if (auto line_end = bytes.find("\r\n"); credentials_due_ && line_end != std::string::npos) {
        bytes.insert(line_end + 2, "Proxy-Authorization: " + g_proxy_authorization + "\r\n");
        credentials_due_ = false;
    }
    std::size_t sent = 0;
    // send may write only part of the bytes, hence the loop; an error returns false with part of
    // the request possibly already gone out.
    while (fd_ >= 0 && sent < bytes.size()) {
        auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

bool RawConnection::readable(std::chrono::milliseconds wait) {
    // Buffered bytes count as ready, so a response that arrived together with an earlier one is
    // parsed without touching the socket.
    if (!buffer_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

std::optional<RawResponse> RawConnection::read_response(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Every fill shares one deadline for the whole response and fails on timeout, end of stream or
    // error.
    auto fill = [&]() -> bool {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readable(left)) return false;
        char chunk[4096];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;

    RawResponse response;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    auto space = status_line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    response.status = std::atoi(status_line.c_str() + space + 1);
    // Lines without a colon are skipped; values lose only their leading spaces.
    while (line_end != std::string::npos) {
        auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        auto line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace_back(lower(line.substr(0, colon)), value);
    }

    // Takes exactly the stated length and leaves any surplus buffered for the next response.
    if (auto length = response.header("content-length")) {
        auto want = static_cast<std::size_t>(std::stoul(*length));
        while (buffer_.size() < want)
            if (!fill()) return std::nullopt;
        response.body = buffer_.substr(0, want);
        buffer_.erase(0, want);
    } else if (response.status != 204 && response.status != 304) {
        while (fill()) {
        }
        response.body = std::move(buffer_);
        buffer_.clear();
    }
    return response;
}

bool RawConnection::ended_by_peer(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // ended.
        if (n <= 0) return true;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Descriptors open_descriptors() {
    Descriptors found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    // Skips "." and ".." and the listing's own descriptor, which is open only during this call.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        ++found.open;
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminator, hence the zeroed buffer and the size minus one.
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
            ++found.sockets;
    }
    ::closedir(dir);
    return found;
}

Descriptors descriptors_back_to(const Descriptors& wanted, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto now = open_descriptors();
    // Re-counts every 10 ms until the counts match or the wait ends.
    while (!(now == wanted) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = open_descriptors();
    }
    return now;
}

std::optional<RawResponse> round_trip(std::uint16_t port, const std::string& request, Credentials credentials) {
    RawConnection connection(port, false, credentials);
    if (!connection.connected() || !connection.send(request)) return std::nullopt;
    return connection.read_response();
}

}  // namespace tolvane::testing
