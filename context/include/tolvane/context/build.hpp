// Assembles the application context from the values fixed at build time.
#pragma once

#include <string>

#include "tolvane/context/app_context.hpp"
#include "tolvane/platform/expected.hpp"

namespace tolvane::context {

// Runs on the context thread. Throws only on a broken build (a version or window pattern
// that does not parse); the context thread reports that as its failure.
AppContext build_app_context(PageFileTable table);

// https://semver.org/ : MAJOR.MINOR.PATCH[-PRE][+BUILD]
Expected<SemVer, std::string> parse_semver(std::string_view text);

// The default window icon: system icon size (a dimension that is not positive becomes 32),
// the icon resource 32512 at that size; none when any step fails.
std::optional<Icon> load_default_window_icon();

}  // namespace tolvane::context
