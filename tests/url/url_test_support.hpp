// Shared by the URL tests and tools: reading JSON case files and viewing a URL the way the
// JavaScript URL API shows it (the form the web-platform-tests data and Node use).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolvane/platform/url.hpp"

namespace tolvane::url::testing {

// Reads a JSON file (a lone surrogate escape becomes U+FFFD); throws std::runtime_error naming the file when it is missing or malformed.
nlohmann::json load_json_file(const std::filesystem::path& path);

// The URL's parts as the URL API's getters give them.
struct JsView {
    std::string href;
    std::string origin;
    std::string protocol;  // scheme and ':'
    std::string username;
    std::string password;
    std::string host;  // hostname and ':' port, when there is a port
    std::string hostname;
    std::string port;  // "" when there is none
    std::string pathname;
    std::string search;  // "" when the query is null or empty, else '?' and the query
    std::string hash;    // "" when the fragment is null or empty, else '#' and the fragment
};

JsView js_view(const Url& url);

// The JsView fields by their URL API names, in a fixed order.
nlohmann::json to_json(const JsView& view);

// `text` written `times` times, for hosts of a known length.
std::string repeat(std::string_view text, std::size_t times);

// "bücher" is "xn--bcher-kva" (RFC 3492); long names are made of it, so that the ASCII form of
// each is known without the converter's help.
inline constexpr std::string_view BUCHER = "b\xC3\xBC" "cher.";
inline constexpr std::string_view BUCHER_ASCII = "xn--bcher-kva.";

}  // namespace tolvane::url::testing
