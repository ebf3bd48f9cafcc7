// url-oracle-cli: reads JSON lines [input, base-or-null] on stdin and prints, for each, one JSON
// line with the URL's parts as the URL API shows them, or {"ok":false} when parsing fails
// (a base that fails to parse fails the case, as in the URL constructor).
#include <iostream>
#include <optional>
#include <string>

#include "tolvane/platform/url.hpp"
#include "url_test_support.hpp"

int main() {
    using tolvane::url::Url;
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json request;
        try {
            request = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            std::cerr << "url-oracle-cli: malformed request line: " << e.what() << '\n';
            return 2;
        }
        if (!request.is_array() || request.size() != 2 || !request[0].is_string() ||
            !(request[1].is_null() || request[1].is_string())) {
            std::cerr << "url-oracle-cli: expected [input, base-or-null], got " << line << '\n';
            return 2;
        }
        std::optional<Url> url;
        if (request[1].is_null()) {
            auto parsed = Url::parse(request[0].get<std::string>());
            if (parsed) url = *parsed;
        } else if (auto base = Url::parse(request[1].get<std::string>())) {
            auto parsed = Url::parse(request[0].get<std::string>(), &*base);
            if (parsed) url = *parsed;
        }
        nlohmann::json reply = {{"ok", url.has_value()}};
        if (url) reply.update(tolvane::url::testing::to_json(tolvane::url::testing::js_view(*url)));
        std::cout << reply.dump() << '\n';
    }
    std::cout.flush();
    return 0;
}
