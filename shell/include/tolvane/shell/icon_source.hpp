// The executable's icon resource and the system icon size; supplied by the linked backend.
#pragma once

#include <optional>
#include <utility>

#include "tolvane/context/app_context.hpp"

namespace tolvane::shell {

// The system's icon size (width, height); a backend may report zero or less.
std::pair<int, int> system_icon_metric();

// The icon resource with the given identifier, decoded and scaled to width x height.
std::optional<context::Icon> load_icon_resource(int id, int width, int height);

}  // namespace tolvane::shell
