// Which page may call which command. Fixed at build time; read-only after start-up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::context {

struct AccessRule {
    enum class Context { Local, Remote };
    Context context = Context::Local;
    std::string remote_url_pattern;            // only for Remote
    std::vector<std::string> windows;          // shell-style wildcard patterns
    std::vector<std::string> webviews;
    std::optional<std::string> scope_id;

    friend bool operator==(const AccessRule&, const AccessRule&) = default;
};

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> scope_allow;
    std::optional<std::vector<std::string>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
    std::optional<unsigned> version;
};

struct PermissionBundle {
    std::string identifier;
    std::string description;
    std::vector<std::string> permissions;  // stored order, not sorted
};

struct PermissionManifest {
    std::optional<PermissionBundle> default_permission;
    std::optional<std::string> global_scope_schema;
    std::map<std::string, CommandPermission> permissions;  // ordered by identifier bytes
    std::map<std::string, PermissionBundle> permission_sets;
};

// The data the access authority is built from.
struct AccessTable {
    std::map<std::string, std::vector<AccessRule>> allowed_commands;
    std::map<std::string, std::vector<AccessRule>> denied_commands;
    bool own_group_governed = true;  // the program's own commands pass the table too
    std::vector<std::pair<std::string, PermissionManifest>> permission_groups;  // in entry order
};

}  // namespace tolvane::context
