/*
 * Builds a WebKit content-blocker rule set for each origin, which blocks every top-frame document
 * except the origin's own addresses and blob: data, and compiles it into a filter through a
 * temporary filter store. get hands over a cached filter at once; otherwise it queues the callback
 * in State's waiting list, and only the first caller for an origin starts a compilation. on_saved
 * takes the result, deletes the temporary folder and passes the filter to State::finish, which
 * caches it and calls every waiting callback. Compilation holds State weakly, so a result that
 * arrives after TopLevelFilters is gone is dropped.
 */
#include "top_level_filter.hpp"

#include <glib/gstdio.h>

#include <nlohmann/json.hpp>

namespace tolvane::shell::webkitgtk {

namespace {

// WebKit's content-blocker patterns are regular expressions over the whole address.
std::string regex_literal(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".*+?^$|()[]{}\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

nlohmann::json top_frame_documents(std::string pattern) {
    return {{"url-filter", std::move(pattern)},
            {"resource-type", {"document"}},
            {"load-context", {"top-frame"}}};
}

// The compiled filter is handed over in memory; the store's files are not needed afterwards.
void remove_store(const std::string& folder) {
    if (GDir* dir = g_dir_open(folder.c_str(), 0, nullptr)) {
        while (const char* name = g_dir_read_name(dir)) {
            gchar* path = g_build_filename(folder.c_str(), name, nullptr);
            g_unlink(path);
            g_free(path);
        }
        g_dir_close(dir);
    }
    g_rmdir(folder.c_str());
}

}  // namespace

std::string top_level_rules(std::string_view origin) {
    const std::string literal = regex_literal(origin);
    // The engine applies the rules in order: the first blocks every top-frame document, and each
    // later one lifts that block for addresses starting with the origin and a slash.
    nlohmann::json rules = nlohmann::json::array({
        {{"trigger", top_frame_documents(".*")}, {"action", {{"type", "block"}}}},
        // The origin's own addresses: exactly "<origin>/" at the start, so neither a user name
        // ("https://user@host/") nor a longer port or host passes.
        {{"trigger", top_frame_documents("^" + literal + "/")}, {"action", {{"type", "ignore-previous-rules"}}}},
        // The origin's own blob: data, which reaches no network; the rules turn it into a download.
        {{"trigger", top_frame_documents("^blob:" + literal + "/")},
         {"action", {{"type", "ignore-previous-rules"}}}},
    });
    return rules.dump();
}

struct TopLevelFilters::State {
    // One reference per origin, released in ~State.
    std::map<std::string, WebKitUserContentFilter*> made;
    // An origin with entries here is being compiled.
    std::map<std::string, std::vector<Ready>> waiting;

    ~State() {
        for (auto& [origin, filter] : made) webkit_user_content_filter_unref(filter);
    }

    void finish(const std::string& origin, WebKitUserContentFilter* filter) {
        // The list is moved out and erased before the callbacks run, so a callback that calls get
        // for this origin finds an empty entry and not the list being walked.
        auto ready = std::move(waiting[origin]);
        waiting.erase(origin);
        // A failed compilation is not cached, so the next get tries again.
        if (filter) made.emplace(origin, webkit_user_content_filter_ref(filter));
        for (auto& r : ready) r(filter);
    }
};

namespace {

struct Compilation {
    std::weak_ptr<TopLevelFilters::State> state;
    std::string origin;
    std::string folder;
};

void on_saved(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Compilation> job(static_cast<Compilation*>(data));
    auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source);
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(store, result, nullptr);
    g_object_unref(store);
    remove_store(job->folder);
    if (auto state = job->state.lock()) state->finish(job->origin, filter);
    // finish took its own reference for the cache, so this drops only the one that save_finish
    // returned.
    if (filter) webkit_user_content_filter_unref(filter);
}

}  // namespace

TopLevelFilters::TopLevelFilters() : state_(std::make_shared<State>()) {}
TopLevelFilters::~TopLevelFilters() = default;

void TopLevelFilters::get(const std::string& origin, Ready ready) {
    if (auto it = state_->made.find(origin); it != state_->made.end()) {
        ready(it->second);
        return;
    }
    auto& waiting = state_->waiting[origin];
    waiting.push_back(std::move(ready));
    if (waiting.size() > 1) return;  // already being compiled

    gchar* folder = g_dir_make_tmp("tolvane-filter-XXXXXX", nullptr);
    if (!folder) {
        // Without a temporary folder, the callback just queued gets nullptr at once.
        state_->finish(origin, nullptr);
        return;
    }
    auto* job = new Compilation{state_, origin, folder};
    g_free(folder);
    const std::string rules = top_level_rules(origin);
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(job->folder.c_str());
    webkit_user_content_filter_store_save(store, "top-level", source, nullptr, &on_saved, job);
    g_bytes_unref(source);
}

}  // namespace tolvane::shell::webkitgtk
