// libFuzzer target over the page server with the program's own page files and security policy.
// Input: the request target, what follows the page origin in the URL ("/client.js?v=1"), any
// bytes. Whatever the target, the answer is one of the embedded files (the index page answers
// when nothing else does, so never a 500 with this table), it carries the page origin's
// Access-Control-Allow-Origin, and it carries the content-security policy exactly when it is
// the HTML page.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "page_server.hpp"
#include "tolvane/context/generated.hpp"

namespace {

using namespace tolvane;

struct Fixture {
    context::PageFileTable table = context::generated::page_file_table();
    context::SecurityPolicy policy = context::generated::configuration().security;
    std::map<std::string, std::string> files;  // key to decompressed bytes
    std::string index;
    std::string csp;  // the index page's header, as served for "/"
};

Fixture* fixture = nullptr;

[[noreturn]] void fail(const char* what, std::string_view target, std::string_view detail = {}) {
    std::fprintf(stderr, "page server fuzzer: %s\n  target: %.*s\n  detail: %.*s\n", what,
                 static_cast<int>(target.size()), target.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

std::vector<std::string_view> headers(const shell::backend::HttpResponse& response, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : response.headers) {
        if (key == name) values.emplace_back(value);
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fixture = new Fixture{};
    for (const auto& file : fixture->table.iter()) {
        auto bytes = fixture->table.get(file.path);
        if (!bytes) {
            std::fprintf(stderr, "page server fuzzer: %s does not decompress\n", file.path.c_str());
            std::abort();
        }
        fixture->files.emplace(file.path, std::move(*bytes));
    }
    const auto index = fixture->files.find("/index.html");
    if (index == fixture->files.end()) std::abort();
    fixture->index = index->second;
    const auto root = shell::serve_page(fixture->table, fixture->policy, "/");
    const auto csp = headers(root, "Content-Security-Policy");
    if (root.body != fixture->index || csp.size() != 1) std::abort();
    fixture->csp = csp.front();
    // The header lists the script's hash after 'self'.
    const auto hashes = fixture->table.csp_hashes("/index.html");
    if (hashes.empty() || fixture->csp.find("script-src 'self' " + hashes.front().text) == std::string::npos) {
        std::fprintf(stderr, "page server fuzzer: unexpected policy %s\n", fixture->csp.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const auto response = shell::serve_page(fixture->table, fixture->policy, target);

    if (response.status != 200) fail("status is not 200", target, std::to_string(response.status));

    const auto allow_origin = headers(response, "Access-Control-Allow-Origin");
    if (allow_origin.size() != 1 || allow_origin.front() != "http://app.tolvane.internal") {
        fail("no single Access-Control-Allow-Origin of the page origin", target);
    }
    const auto type = headers(response, "Content-Type");
    if (type.size() != 1 || type.front().empty()) fail("no single Content-Type", target);

    bool known = false;
    for (const auto& [key, bytes] : fixture->files) {
        if (response.body == bytes) known = true;
    }
    if (!known) fail("body is none of the page files", target, response.body.substr(0, 80));

    // A target that names a file exactly gets that file.
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (const auto named = fixture->files.find(std::string(path)); named != fixture->files.end()) {
        if (response.body != named->second) fail("another file than the one named", target);
    }

    const auto csp = headers(response, "Content-Security-Policy");
    const bool html = response.body == fixture->index;
    if (html && (csp.size() != 1 || csp.front() != fixture->csp)) {
        fail("the HTML page without its policy", target);
    }
    if (!html && !csp.empty()) fail("a policy on a file that is not HTML", target, type.front());
    return 0;
}
