// libFuzzer target over the command bridge's access verdict with the program's own access table,
// built as at start-up. Input: command name, page address, web-view label and window label,
// separated by line feeds (missing fields are empty). The page's class comes from its address
// as the bridge judges it. Whatever the input, a call is allowed exactly when it is
// `connect_server` from the shell's own page origin (http on the page host, any port) in the
// window labelled `main`; the web-view label plays no part.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "access_authority.hpp"
#include "core.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"
#include "tolvane/platform/url.hpp"

namespace {

using namespace tolvane;

shell::AccessAuthority* authority = nullptr;

[[noreturn]] void fail(const char* what, const std::array<std::string_view, 4>& fields) {
    std::fprintf(stderr, "access fuzzer: %s\n", what);
    static constexpr const char* names[] = {"command", "page", "webview", "window"};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::fprintf(stderr, "  %s: %.*s\n", names[i], static_cast<int>(fields[i].size()),
                     fields[i].data());
    }
    std::abort();
}

bool is_own_page(std::string_view address) {
    const auto parsed = url::Url::parse(address);
    return parsed && parsed->scheme() == "http" && parsed->host() == "app.tolvane.internal";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto context = context::build_app_context(context::generated::page_file_table());
    auto made = shell::AccessAuthority::create(std::move(context.access));
    if (!made) {
        std::fprintf(stderr, "access fuzzer: %s\n", made.error().c_str());
        std::abort();
    }
    authority = new shell::AccessAuthority(std::move(*made));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t newline = i + 1 < fields.size() ? rest.find('\n') : std::string_view::npos;
        fields[i] = rest.substr(0, newline);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    }
    const auto [command, page, webview, window] = fields;

    const shell::CallOrigin origin{shell::detail::classify_page(page), std::string(page),
                                   std::string(webview), std::string(window)};
    const auto matched = authority->resolve(command, origin);

    const bool expected = command == "connect_server" && is_own_page(page) && window == "main";
    if (matched.has_value() != expected) fail(expected ? "refused" : "allowed", fields);
    if (!matched) return 0;
    if (matched->empty()) fail("allowed without a matching rule", fields);
    for (const auto& rule : *matched) {
        if (rule.context != context::AccessRule::Context::Local) fail("a rule that is not local", fields);
    }
    return 0;
}
