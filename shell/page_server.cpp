/*
 * Answers requests for the shell's page origin from the embedded page file table. serve_page
 * normalizes the request path and tries a fixed sequence of keys built by to_key. For the first
 * file the table holds, it adds a content type from content_type and, when the key ends in .html,
 * a Content-Security-Policy from page_csp. content_type prefers a known text extension, then the
 * file's leading bytes, then a second extension table. page_csp reparses the policy string and
 * appends the page's hashes.
 */
#include "page_server.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "tolvane/platform/url.hpp"
#include "tolvane/shell/hosts.hpp"

namespace tolvane::shell {

std::string page_origin() { return "http://" + std::string(SHELL_PAGE_HOST); }

namespace {

// "/" + segments; "/" and "\" separate, empty and "." segments drop, ".." stays.
std::string to_key(std::string_view text) {
    // Splits on both kinds of slash and rebuilds with single slashes; the loop runs to i == size
    // so the last segment is flushed too. Example: "a//./b\c" gives "/a/b/c", "" and "/" give "/",
    // and "a/../b" gives "/a/../b", left unresolved.
    std::string key;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            auto segment = text.substr(start, i - start);
            if (!segment.empty() && segment != ".") {
                key.push_back('/');
                key.append(segment);
            }
            start = i + 1;
        }
    }
    return key.empty() ? "/" : key;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> sniff(std::string_view content) {
    auto starts = [&](std::string_view magic) { return content.substr(0, magic.size()) == magic; };
    if (starts("wOF2") || starts("wOFF")) return "application/font-woff";
    // The length test must come first: substr(8, 4) throws when content is shorter than 8 bytes.
    if (content.size() >= 12 && starts("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("%PDF-")) return "application/pdf";
    // Only the first 64 bytes are lowered and searched, so markup that follows long leading
    // whitespace is not recognized.
    auto head = lower(content.substr(0, 64));
    auto text = std::string_view(head);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' ||
                             text.front() == '\t'))
        text.remove_prefix(1);
    if (text.starts_with("<!doctype html") || text.starts_with("<html")) return "text/html";
    return std::nullopt;
}

}  // namespace

std::string content_type(std::string_view request_path, std::string_view content) {
    // The extension is taken after the last dot of the last segment and lowercased: "css/Site.CSS"
    // gives "css", and "v1.2/app" gives none.
    auto slash = request_path.find_last_of('/');
    auto name = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
    auto dot = name.find_last_of('.');
    std::optional<std::string> ext;
    if (dot != std::string_view::npos) ext = lower(name.substr(dot + 1));

    static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> by_extension = {
        {{"html"}, "text/html"},
        {{"css", "less", "sass", "styl"}, "text/css"},
        {{"csv"}, "text/csv"},
        {{"js", "mjs"}, "text/javascript"},
        {{"json"}, "application/json"},
        {{"jsonld"}, "application/ld+json"},
        {{"svg"}, "image/svg+xml"},
        {{"txt"}, "text/plain"},
    };
    // Text types come from the extension first, since such files carry no magic bytes to sniff.
    if (ext)
        for (const auto& [exts, type] : by_extension)
            if (std::find(exts.begin(), exts.end(), *ext) != exts.end()) return std::string(type);

    // For binary formats the content wins over the name: PNG bytes served as "logo.jpg" get
    // image/png.
    if (auto sniffed = sniff(content)) return *sniffed;

    static const std::vector<std::pair<std::string_view, std::string_view>> others = {
        {"woff2", "font/woff2"}, {"woff", "font/woff"}, {"ttf", "font/ttf"},
        {"webp", "image/webp"},  {"png", "image/png"},  {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},  {"gif", "image/gif"},  {"ico", "image/vnd.microsoft.icon"},
        {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"xml", "application/xml"},
    };
    // No extension and nothing sniffed gives octet-stream, but an extension in neither table falls
    // through to text/html, as "page.foo" does.
    if (!ext) return "application/octet-stream";
    for (const auto& [e, type] : others)
        if (*ext == e) return std::string(type);
    return "text/html";
}

std::string page_csp(const context::SecurityPolicy& policy,
                     const std::vector<context::ScriptHash>& hashes) {
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    std::string_view rest = policy.csp;
    // Directives split on ';' and are trimmed; words split on single spaces only, so a tab inside
    // a directive stays part of a word.
    while (!rest.empty()) {
        auto semi = rest.find(';');
        auto part = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (part.empty()) continue;
        std::vector<std::string> words;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= part.size(); ++i)
            if (i == part.size() || part[i] == ' ') {
                if (i > start) words.emplace_back(part.substr(start, i - start));
                start = i + 1;
            }
        // part is non-empty and starts with neither space nor tab, so words holds at least the
        // directive name.
        std::string name = words.front();
        words.erase(words.begin());
        directives.emplace_back(std::move(name), std::move(words));
    }

    auto add_sources = [&](std::string_view directive, context::ScriptHash::Kind kind) {
        std::vector<std::string> add;
        for (const auto& h : hashes)
            if (h.kind == kind) add.push_back(h.text);
        // Nothing changes for a kind with no hashes, or when the policy disables asset CSP
        // modification, leaving that directive as the policy wrote it.
        if (add.empty() || policy.dangerous_disable_asset_csp_modification) return;
        auto it = std::find_if(directives.begin(), directives.end(),
                               [&](const auto& d) { return d.first == directive; });
        // A missing directive is appended after the policy's own ones; 'self' is added once,
        // before the hashes. Example: "default-src 'self'" with one script hash H gives
        // "default-src 'self'; script-src 'self' H".
        if (it == directives.end()) {
            directives.emplace_back(std::string(directive), std::vector<std::string>{});
            it = std::prev(directives.end());
        }
        auto& sources = it->second;
        if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
            sources.emplace_back("'self'");
        sources.insert(sources.end(), add.begin(), add.end());
    };
    add_sources("script-src", context::ScriptHash::Kind::Script);
    add_sources("style-src", context::ScriptHash::Kind::Style);

    std::string out;
    for (const auto& [name, sources] : directives) {
        if (!out.empty()) out += "; ";
        out += name;
        for (const auto& s : sources) out += " " + s;
    }
    return out;
}

backend::HttpResponse serve_page(const context::PageFileTable& table,
                                 const context::SecurityPolicy& policy, std::string_view target) {
    // 1. Cut at the first "?" or "#".
    auto path = target.substr(0, target.find_first_of("?#"));
    // 2. One trailing "/" goes.
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // 3. Percent-decode; bytes that are not UTF-8 become U+FFFD.
    std::string request_path = url::utf8_decode_lossy(url::percent_decode(path));
    // 4. Empty means the index page; else drop one leading "/".
    if (request_path.empty()) request_path = "index.html";
    else if (request_path.front() == '/') request_path.erase(0, 1);

    backend::HttpResponse response;
    // Set on every response, the 500 below included.
    response.headers.emplace_back("Access-Control-Allow-Origin", page_origin());

    // Tried in order: for "docs" that is /docs, /docs.html, /docs/index.html, then /index.html, so
    // any path that matches nothing gets the index page.
    const std::array<std::string, 4> keys = {
        to_key(request_path), to_key(request_path + ".html"),
        to_key(request_path + "/index.html"), to_key("index.html")};
    for (const auto& key : keys) {
        auto bytes = table.get(key);
        if (!bytes) continue;
        // The type comes from the request path, not the key, so "docs" found as /docs.html has no
        // extension and is typed by sniffing its bytes.
        response.headers.emplace_back("Content-Type", content_type(request_path, *bytes));
        // Tested on the key that matched, so the index fallback gets a policy too.
        if (ends_with(key, ".html"))
            response.headers.emplace_back("Content-Security-Policy",
                                          page_csp(policy, table.csp_hashes(key)));
        response.body = std::move(*bytes);
        return response;
    }
    // Reached only when the table lacks index.html as well.
    response.status = 500;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body = "asset not found: " + request_path;
    return response;
}

}  // namespace tolvane::shell
