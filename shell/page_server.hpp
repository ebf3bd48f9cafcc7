// Answers requests for the shell's own page origin from the embedded page files.
// A pure function of the table, the policy and the request; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "tolvane/context/app_context.hpp"
#include "tolvane/shell/backend.hpp"

namespace tolvane::shell {

// The origin of the shell's pages: "http://" + SHELL_PAGE_HOST.
std::string page_origin();

// `target` is what follows the origin in the request URL ("/client.js?v=1").
backend::HttpResponse serve_page(const context::PageFileTable& table,
                                 const context::SecurityPolicy& policy, std::string_view target);

// The policy with the page's hashes added, as one header value.
std::string page_csp(const context::SecurityPolicy& policy,
                     const std::vector<context::ScriptHash>& hashes);

// The content type for a request path, from its extension or else from the content.
std::string content_type(std::string_view request_path, std::string_view content);

}  // namespace tolvane::shell
