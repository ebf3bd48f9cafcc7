// The basic URL parser: https://url.spec.whatwg.org/#concept-basic-url-parser
//
// NOTE: the parser walks the input as UTF-8 bytes rather than code points. Every test it makes is
// against an ASCII code point, every non-ASCII code point lands in a percent-encode set, and the
// input has been made a scalar value string first, so the result is the same. There is no state
// override (the URL API setters are not offered), the encoding is always UTF-8, and validation
// errors are not reported.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ascii.hpp"
#include "host.hpp"
#include "percent_encoding.hpp"
#include "tolvane/platform/url.hpp"
#include "utf8.hpp"

namespace tolvane::url {

namespace {

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

constexpr int kEof = -1;

// WHATWG Infra Standard: c0-control-or-space
constexpr bool is_c0_control_or_space(char c) noexcept {
    return static_cast<unsigned char>(c) <= 0x20;
}

// WHATWG Infra Standard: ascii-tab-or-newline
constexpr bool is_ascii_tab_or_newline(char c) noexcept {
    return c == '\t' || c == '\n' || c == '\r';
}

bool is_special_scheme(std::string_view scheme) noexcept {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && detail::is_ascii_alpha(s[0]) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s) noexcept {
    return s == "." || detail::ascii_iequals(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view s) noexcept {
    return s == ".." || detail::ascii_iequals(s, ".%2e") || detail::ascii_iequals(s, "%2e.") ||
           detail::ascii_iequals(s, "%2e%2e");
}

}  // namespace

// The URL's path is kept serialised while parsing ("/a/b" for « a, b », "" for « »): appending a
// segment, shortening and reading the first segment all work on that text directly.
class Parser {
public:
    Parser(std::string_view input, const Url* base) : input_(input), base_(base) {}

    Expected<Url, ParseError> run();

private:
    void prepare_input();
    void set_scheme(std::string scheme);
    void set_host(detail::Host host);
    void copy_authority_from_base();
    void append_segment(std::string_view segment);
    void shorten_path();
    bool path_is_empty() const noexcept { return url_.path_.empty(); }
    bool remaining_starts_with(std::ptrdiff_t pointer, char c) const noexcept;
    template <class IsStop>
    std::string_view take_run(std::ptrdiff_t& pointer, IsStop is_stop) const noexcept;
    static std::string_view first_segment(const std::string& path) noexcept;

    std::string_view input_;
    std::string cleaned_;  // the input when it needed trimming, cleaning or UTF-8 repair
    const Url* base_;
    Url url_;
    bool special_ = false;
};

// https://url.spec.whatwg.org/#concept-basic-url-parser steps 1-3
void Parser::prepare_input() {
    // 1.3. Remove any leading and trailing C0 control or space from input.
    while (!input_.empty() && is_c0_control_or_space(input_.front())) input_.remove_prefix(1);
    while (!input_.empty() && is_c0_control_or_space(input_.back())) input_.remove_suffix(1);
    // 3. Remove all ASCII tab or newline from input. The input must also be a scalar value
    // string, so ill-formed UTF-8 becomes U+FFFD. Both only copy when there is something to do.
    const bool has_tab_or_newline = std::any_of(input_.begin(), input_.end(),
                                                [](char c) { return is_ascii_tab_or_newline(c); });
    const bool valid = detail::is_valid_utf8(input_);
    if (!has_tab_or_newline && valid) return;
    std::string without_tabs;
    without_tabs.reserve(input_.size());
    for (const char c : input_) {
        if (!is_ascii_tab_or_newline(c)) without_tabs += c;
    }
    if (valid) {
        cleaned_ = std::move(without_tabs);
    } else {
        cleaned_.reserve(without_tabs.size() + 8);
        detail::append_utf8_replacing_errors(cleaned_, without_tabs);
    }
    input_ = cleaned_;
}

void Parser::set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
}

void Parser::set_host(detail::Host host) {
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
}

// Username, password, host and port of base: the shared part of the relative states.
void Parser::copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
}

void Parser::append_segment(std::string_view segment) {
    url_.path_ += '/';
    url_.path_ += segment;
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void Parser::shorten_path() {
    // 1. Assert: url does not have an opaque path.
    // 2-3. A file URL's lone normalized Windows drive letter stays.
    std::string& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 3 && path[0] == '/' &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
        return;
    }
    // 4. Remove path's last item, if any.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
}

bool Parser::remaining_starts_with(std::ptrdiff_t pointer, char c) const noexcept {
    const auto next = static_cast<std::size_t>(pointer + 1);
    return next < input_.size() && input_[next] == c;
}

// NOTE: the path, opaque path, query and fragment states treat every code point up to the next
// delimiter alike, so they take such a run at once: from pointer up to (not including) the first
// byte that `is_stop` accepts, or the end. pointer is left on the run's last byte.
template <class IsStop>
std::string_view Parser::take_run(std::ptrdiff_t& pointer, IsStop is_stop) const noexcept {
    const auto start = static_cast<std::size_t>(pointer);
    std::size_t end = start;
    while (end < input_.size() && !is_stop(input_[end])) ++end;
    pointer = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(start, end - start);
}

std::string_view Parser::first_segment(const std::string& path) noexcept {
    if (path.empty()) return {};
    const std::size_t end = path.find('/', 1);
    return std::string_view(path).substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

// https://url.spec.whatwg.org/#concept-basic-url-parser
Expected<Url, ParseError> Parser::run() {
    // 1-3. (url is url_; see prepare_input)
    prepare_input();
    // 4. Let state be scheme start state.
    State state = State::SchemeStart;
    // 5. NOTE: the encoding is always UTF-8.
    // 6. Let buffer be the empty string.
    std::string buffer;
    // 7. Let atSignSeen, insideBrackets, and passwordTokenSeen be false.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // 8. Let pointer be a pointer for input.
    std::ptrdiff_t pointer = 0;
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    const auto failure = [] { return unexpected(ParseError::Failure); };
    // The code points that end the authority, host and port.
    const auto ends_authority = [this](int c) {
        return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
    };

    // 9. Keep running the state machine; after each run stop at EOF, else step forward.
    for (;; ++pointer) {
        const int c = pointer < size
                          ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer)])
                          : kEof;
        switch (state) {
            // https://url.spec.whatwg.org/#scheme-start-state
            case State::SchemeStart:
                // 1. An ASCII alpha starts the scheme.
                if (detail::is_ascii_alpha(c)) {
                    buffer += detail::to_ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    // 2. Otherwise, set state to no scheme state and decrease pointer by 1.
                    state = State::NoScheme;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#scheme-state
            case State::Scheme:
                // 1. ASCII alphanumeric, U+002B (+), U+002D (-), U+002E (.) continue the scheme.
                if (detail::is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer += detail::to_ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    // 2. Otherwise, if c is U+003A (:), then:
                    // 2.1, 2.3. (state override only)
                    // 2.2. Set url's scheme to buffer. 2.4. Set buffer to the empty string.
                    set_scheme(std::move(buffer));
                    buffer.clear();
                    // 2.5. A file URL goes to the file state.
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
                        // 2.6. A special URL with a base of the same scheme may be relative.
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special_) {
                        // 2.7. Otherwise, if url is special, set state to special authority
                        // slashes.
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(pointer, '/')) {
                        // 2.8. Otherwise, if remaining starts with U+002F (/): path or authority.
                        state = State::PathOrAuthority;
                        ++pointer;
                    } else {
                        // 2.9. Otherwise the URL has an opaque path.
                        url_.opaque_path_ = true;
                        url_.path_.clear();
                        state = State::OpaquePath;
                    }
                } else {
                    // 3. Otherwise, start over in the no scheme state.
                    buffer.clear();
                    state = State::NoScheme;
                    pointer = -1;
                }
                break;

            // https://url.spec.whatwg.org/#no-scheme-state
            case State::NoScheme:
                // 1. Without a usable base, return failure.
                if (!base_ || (base_->opaque_path_ && c != '#')) return failure();
                // 2. A fragment on a base with an opaque path.
                if (base_->opaque_path_ && c == '#') {
                    set_scheme(base_->scheme_);
                    url_.opaque_path_ = true;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (base_->scheme_ != "file") {
                    // 3. Otherwise, if base's scheme is not "file": relative state.
                    state = State::Relative;
                    --pointer;
                } else {
                    // 4. Otherwise, file state.
                    state = State::File;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#special-relative-or-authority-state
            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts_with(pointer, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::Relative;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#path-or-authority-state
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#relative-state
            case State::Relative:
                // 1. Assert: base's scheme is not "file".
                // 2. Set url's scheme to base's scheme.
                set_scheme(base_->scheme_);
                // 3-4. A solidus (or a backslash in a special URL) goes to relative slash state.
                if (c == '/' || (special_ && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    // 5. Otherwise:
                    // 5.1. Take everything but the fragment from base.
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    // 5.2. If c is U+003F (?), set url's query to the empty string.
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        // 5.3. Otherwise, if c is U+0023 (#), set url's fragment to the empty
                        // string.
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // 5.4. Otherwise, a relative path: drop the query and the last segment.
                        url_.query_.reset();
                        shorten_path();
                        state = State::Path;
                        --pointer;
                    }
                }
                break;

            // https://url.spec.whatwg.org/#relative-slash-state
            case State::RelativeSlash:
                // 1. A special URL treats U+002F (/) and U+005C (\) alike.
                if (special_ && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    // 2. Otherwise, if c is U+002F (/), then set state to authority state.
                    state = State::Authority;
                } else {
                    // 3. Otherwise, a path-absolute URL on base's authority.
                    copy_authority_from_base();
                    state = State::Path;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-slashes-state
            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining_starts_with(pointer, '/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#authority-state
            case State::Authority:
                // 1. If c is U+0040 (@), the buffer so far is user information.
                if (c == '@') {
                    // 1.2. An earlier U+0040 (@) belongs to the user information: "%40".
                    if (at_sign_seen) {
                        (password_token_seen ? url_.password_ : url_.username_) += "%40";
                    }
                    // 1.3. Set atSignSeen to true.
                    at_sign_seen = true;
                    // 1.4. The first U+003A (:) splits username from password.
                    for (const char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        detail::append_encoded(
                            password_token_seen ? url_.password_ : url_.username_,
                            static_cast<unsigned char>(b), detail::kUserinfoSet);
                    }
                    // 1.5. Set buffer to the empty string.
                    buffer.clear();
                } else if (ends_authority(c)) {
                    // 2. At the end of the authority, go back and parse the host.
                    // 2.1. User information without a host is a failure.
                    if (at_sign_seen && buffer.empty()) return failure();
                    // 2.2. Decrease pointer by buffer's length + 1 and go to the host state.
                    pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    // 3. Otherwise, append c to buffer.
                    buffer += static_cast<char>(c);
                }
                break;

            // https://url.spec.whatwg.org/#host-state
            case State::Host:
                // 1. (state override only)
                // 2. A U+003A (:) outside brackets ends the host; a port follows.
                if (c == ':' && !inside_brackets) {
                    // 2.1. If buffer is the empty string, return failure.
                    if (buffer.empty()) return failure();
                    // 2.3-2.5. Parse the host and go to the port state.
                    std::optional<detail::Host> host = detail::parse_host(buffer, !special_);
                    if (!host) return failure();
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::Port;
                } else if (ends_authority(c)) {
                    // 3. At the end of the host, parse it and go to the path start state.
                    --pointer;
                    // 3.1. A special URL needs a host.
                    if (special_ && buffer.empty()) return failure();
                    // 3.3-3.5.
                    std::optional<detail::Host> host = detail::parse_host(buffer, !special_);
                    if (!host) return failure();
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    // 4. Otherwise, track brackets and append c to buffer.
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            // https://url.spec.whatwg.org/#port-state
            case State::Port:
                // 1. If c is an ASCII digit, append c to buffer.
                if (detail::is_ascii_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (ends_authority(c)) {
                    // 2. At the end of the port:
                    // 2.1. If buffer is not the empty string, it must be a 16-bit number; the
                    // scheme's default port is dropped.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (const char digit : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                            if (port > 0xFFFF) return failure();
                        }
                        const auto value = static_cast<std::uint16_t>(port);
                        if (default_port(url_.scheme_) == value) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = value;
                        }
                        buffer.clear();
                    }
                    // 2.3. Set state to path start state and decrease pointer by 1.
                    state = State::PathStart;
                    --pointer;
                } else {
                    // 3. Otherwise, return failure.
                    return failure();
                }
                break;

            // https://url.spec.whatwg.org/#file-state
            case State::File:
                // 1. Set url's scheme to "file".
                set_scheme("file");
                // 2. Set url's host to the empty string.
                set_host({HostKind::Empty, {}});
                // 3. If c is U+002F (/) or U+005C (\), go to the file slash state.
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ && base_->scheme_ == "file") {
                    // 4. Otherwise, relative to a file base:
                    // 4.1. Take host, path and query from base.
                    url_.host_kind_ = base_->host_kind_;
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    // 4.2-4.3.
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    } else if (c != kEof) {
                        // 4.4. Otherwise, if c is not the EOF code point:
                        // 4.4.1. Set url's query to null.
                        url_.query_.reset();
                        // 4.4.2-4.4.3. A drive letter replaces base's path; else shorten it.
                        if (!starts_with_windows_drive_letter(
                                input_.substr(static_cast<std::size_t>(pointer)))) {
                            shorten_path();
                        } else {
                            url_.path_.clear();
                        }
                        // 4.4.4. Set state to path state and decrease pointer by 1.
                        state = State::Path;
                        --pointer;
                    }
                } else {
                    // 5. Otherwise, set state to path state, and decrease pointer by 1.
                    state = State::Path;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#file-slash-state
            case State::FileSlash:
                // 1. If c is U+002F (/) or U+005C (\), then set state to file host state.
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    // 2. Otherwise:
                    // 2.1. Relative to a file base, keep its host and its drive letter.
                    if (base_ && base_->scheme_ == "file") {
                        url_.host_kind_ = base_->host_kind_;
                        url_.host_ = base_->host_;
                        const std::string_view base_first = first_segment(base_->path_);
                        if (!starts_with_windows_drive_letter(
                                input_.substr(static_cast<std::size_t>(pointer))) &&
                            is_normalized_windows_drive_letter(base_first)) {
                            append_segment(base_first);
                        }
                    }
                    // 2.2. Set state to path state, and decrease pointer by 1.
                    state = State::Path;
                    --pointer;
                }
                break;

            // https://url.spec.whatwg.org/#file-host-state
            case State::FileHost:
                // 1. At the end of the host:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    // 1.1. A Windows drive letter is not a host; buffer becomes the first segment.
                    if (is_windows_drive_letter(buffer)) {
                        state = State::Path;
                    } else if (buffer.empty()) {
                        // 1.2. An empty buffer is the empty host.
                        set_host({HostKind::Empty, {}});
                        state = State::PathStart;
                    } else {
                        // 1.3. Otherwise parse the host; "localhost" is the empty host.
                        std::optional<detail::Host> host = detail::parse_host(buffer, !special_);
                        if (!host) return failure();
                        if (host->text == "localhost") host = detail::Host{HostKind::Empty, {}};
                        set_host(std::move(*host));
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    // 2. Otherwise, append c to buffer.
                    buffer += static_cast<char>(c);
                }
                break;

            // https://url.spec.whatwg.org/#path-start-state
            case State::PathStart:
                // 1. A special URL always has a list path.
                if (special_) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --pointer;
                } else if (c == '?') {
                    // 2-3. Otherwise a query or fragment may follow directly.
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // 4. Otherwise, if c is not the EOF code point: path state.
                    state = State::Path;
                    if (c != '/') --pointer;
                }
                // 5. (state override only)
                break;

            // https://url.spec.whatwg.org/#path-state
            case State::Path: {
                const bool slash = c == '/' || (special_ && c == '\\');
                // 1. At the end of a segment:
                if (c == kEof || slash || c == '?' || c == '#') {
                    // 1.2. A double-dot segment removes the previous one.
                    if (is_double_dot_segment(buffer)) {
                        shorten_path();
                        if (!slash) append_segment({});
                    } else if (is_single_dot_segment(buffer) && !slash) {
                        // 1.3. A single-dot segment at the end leaves an empty last segment.
                        append_segment({});
                    } else if (!is_single_dot_segment(buffer)) {
                        // 1.4. Otherwise, append buffer (a file URL's drive letter normalised).
                        if (url_.scheme_ == "file" && path_is_empty() &&
                            is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        append_segment(buffer);
                    }
                    // 1.5. Set buffer to the empty string.
                    buffer.clear();
                    // 1.6-1.7.
                    if (c == '?') {
                        url_.query_.emplace();
                        state = State::Query;
                    }
                    if (c == '#') {
                        url_.fragment_.emplace();
                        state = State::Fragment;
                    }
                } else {
                    // 2. Otherwise, UTF-8 percent-encode c using the path percent-encode set.
                    const std::string_view run = take_run(pointer, [this](char b) {
                        return b == '/' || b == '?' || b == '#' || (special_ && b == '\\');
                    });
                    detail::append_encoded(buffer, run, detail::kPathSet);
                }
                break;
            }

            // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
            case State::OpaquePath:
                // 1. If c is U+003F (?), set url's query to the empty string.
                if (c == '?') {
                    url_.query_.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    // 2. Otherwise, if c is U+0023 (#), set url's fragment to the empty string.
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c == ' ') {
                    // 3. A space right before a query or fragment is encoded, so the path can never
                    // end in a space.
                    if (remaining_starts_with(pointer, '?') ||
                        remaining_starts_with(pointer, '#')) {
                        url_.path_ += "%20";
                    } else {
                        url_.path_ += ' ';
                    }
                } else if (c != kEof) {
                    // 4. Otherwise, UTF-8 percent-encode c using the C0 control percent-encode set.
                    const std::string_view run =
                        take_run(pointer, [](char b) { return b == '?' || b == '#' || b == ' '; });
                    detail::append_encoded(url_.path_, run, detail::kC0ControlSet);
                }
                break;

            // https://url.spec.whatwg.org/#query-state
            // NOTE: with UTF-8 as the only encoding, encoding the buffer at the end equals encoding
            // each code point as it comes, so there is no buffer.
            case State::Query:
                // 1. (encoding)
                // 2. At U+0023 (#) the fragment starts.
                if (c == '#') {
                    url_.fragment_.emplace();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // 3. Otherwise, append c, percent-encoded by the URL's query percent-encode
                    // set.
                    const std::string_view run = take_run(pointer, [](char b) { return b == '#'; });
                    detail::append_encoded(*url_.query_, run,
                                           special_ ? detail::kSpecialQuerySet : detail::kQuerySet);
                }
                break;

            // https://url.spec.whatwg.org/#fragment-state
            case State::Fragment:
                // 1. UTF-8 percent-encode c using the fragment percent-encode set.
                if (c != kEof) {
                    const std::string_view run = take_run(pointer, [](char) { return false; });
                    detail::append_encoded(*url_.fragment_, run, detail::kFragmentSet);
                }
                break;
        }
        if (pointer >= size) break;
    }
    // 10. Return url.
    url_.reserialize();
    return std::move(url_);
}

Expected<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
    return Parser(input, base).run();
}

}  // namespace tolvane::url
