// The command bridge's access check, built once from the context's access table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/context/access_table.hpp"
#include "tolvane/platform/expected.hpp"

namespace tolvane::shell {

enum class PageClass { Local, Remote };

struct CallOrigin {
    PageClass page_class;
    std::string page_url;  // the address judged (origin on the http road)
    std::string webview_label;
    std::string window_label;
};

class AccessAuthority {
public:
    // Fails when a label pattern does not compile.
    static Expected<AccessAuthority, std::string> create(context::AccessTable table);

    bool governs_own_commands() const { return table_.own_group_governed; }

    // The matching allow rules, or nothing when the call is refused.
    std::optional<std::vector<context::AccessRule>> resolve(std::string_view command,
                                                            const CallOrigin& origin) const;

private:
    explicit AccessAuthority(context::AccessTable table) : table_(std::move(table)) {}
    context::AccessTable table_;
};

// Shell-style wildcard pattern: '*', '?' and bracket expressions.
bool is_valid_pattern(std::string_view pattern);
bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace tolvane::shell
