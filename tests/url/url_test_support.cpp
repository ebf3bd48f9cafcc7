#include "url_test_support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvane::url::testing {

nlohmann::json load_json_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("malformed JSON in " + path.string() + ": " + e.what());
    }
}

JsView js_view(const Url& url) {
    JsView v;
    v.href = url.href();
    v.origin = url.origin().serialize();
    v.protocol = url.scheme() + ":";
    v.username = url.username();
    v.password = url.password();
    v.hostname = url.host();
    v.port = url.port() ? std::to_string(*url.port()) : "";
    v.host = v.port.empty() ? v.hostname : v.hostname + ":" + v.port;
    v.pathname = url.path();
    v.search = url.query() && !url.query()->empty() ? "?" + *url.query() : "";
    v.hash = url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "";
    return v;
}

nlohmann::json to_json(const JsView& v) {
    return nlohmann::json{
        {"href", v.href},         {"origin", v.origin},     {"protocol", v.protocol},
        {"username", v.username}, {"password", v.password}, {"host", v.host},
        {"hostname", v.hostname}, {"port", v.port},         {"pathname", v.pathname},
        {"search", v.search},     {"hash", v.hash},
    };
}

}  // namespace tolvane::url::testing
