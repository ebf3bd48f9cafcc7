// What the build-time generator emits from config/ and build-cache/client.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tolvane/context/app_context.hpp"

namespace tolvane::context::generated {

struct PackageData {
    std::string name, version, authors, description, crate_name;
};
struct GeneratedPermission {
    std::string identifier, allow, deny;  // one command each; empty when none
};
struct GeneratedRule {
    std::string command, window_pattern;  // a local rule for the shell's own pages
};

Config configuration();
PackageData package_data();
std::vector<GeneratedPermission> own_permissions();
std::vector<GeneratedRule> resolved_rules();
PageFileTable page_file_table();
std::span<const unsigned char> icon_png();  // the executable's icon resource

}  // namespace tolvane::context::generated
