// Content filters that let one origin's documents into a web view's top frame and no other's. The
// engine applies them in the web process before a request is made, also to each redirect: a
// top-level navigation elsewhere opens no connection, sends no cookie and raises no dialog; the
// view reports a content-blocker failure and keeps its page. Frames are not filtered.
//
// The navigation rules stay the judge of every navigation the engine shows them; the filter only
// stops, earlier, top-level documents that the rules would refuse anyway.
//
// Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compat.hpp"

namespace tolvane::shell::webkitgtk {

// The rule set (WebKit's content-blocker JSON) for `origin`, an ASCII serialisation such as
// "https://example.com:8443".
std::string top_level_rules(std::string_view origin);

class TopLevelFilters {
public:
    // Called once with the filter, or with nullptr when the engine could not make it.
    using Ready = std::function<void(WebKitUserContentFilter*)>;

    TopLevelFilters();
    ~TopLevelFilters();
    TopLevelFilters(const TopLevelFilters&) = delete;
    TopLevelFilters& operator=(const TopLevelFilters&) = delete;

    // Hands `ready` the filter for `origin`: at once when it was made before, else once the
    // engine has compiled it (a few milliseconds, off the main thread).
    void get(const std::string& origin, Ready ready);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolvane::shell::webkitgtk
