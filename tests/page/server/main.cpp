// tolvane-page-server: the real program's start-up, context, command dispatcher and loopback
// server, on the windowless test backend, so that a browser can load the picker page through
// the loopback server as its proxy. Test-only: it prints the picker's bridge key and the proxy
// credentials, which the program never does.
//
// stdout, one JSON object per line:
//   {"port":N,"key":"...","webview":"main","proxy":{"username":"...","password":"..."}}
//                                                once the picker window exists (first line)
//   {"window":"company","url":"https://..."}     each later window the shell creates
//   {"eval":"...","webview":"main"}              each script the shell runs in a page
// stdin, one command per line:
//   close <label>                                the user closes that window
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client.hpp"
#include "windowless.hpp"

namespace {

void print_line(const nlohmann::json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvane::testing;
    bool announced = false;
    windowless::set_observer({
        .window_created =
            [announced](const tolvane::shell::backend::WindowParams& params, const windowless::Proxy& proxy) mutable {
                if (params.shell_page && !announced) {
                    announced = true;
                    auto settings = windowless::bridge_settings(params.init_script);
                    print_line({{"port", proxy.port},
                                {"key", settings.key},
                                {"webview", settings.webview},
                                {"proxy", {{"username", proxy.username}, {"password", proxy.password}}}});
                } else {
                    print_line({{"window", params.definition.label}, {"url", params.start_url}});
                }
            },
        .eval = [](const std::string& label, const std::string& script) {
            print_line({{"eval", script}, {"webview", label}});
        },
    });

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line))
            if (line.starts_with("close ")) windowless::close_window(line.substr(6));
    }).detach();

    tolvane::shell_entry(argc, argv);
}
