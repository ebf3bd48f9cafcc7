// UTS #46 mappings newer than the ICU the program links: for each code point whose mapping changed
// since ICU's Unicode version, the newer mapping, applied before ICU maps the rest.
#pragma once

#include <span>
#include <string_view>

namespace tolvane::url::detail {

struct IdnaRemap {
    char32_t code_point;
    // UTF-8; empty for a code point that is now ignored, U+FFFD for one that is now disallowed.
    std::string_view replacement;
};

// Sorted by code point. Made by tools/generate_idna_remap.cpp (idna_remap_table.cpp).
std::span<const IdnaRemap> idna_remaps() noexcept;

}  // namespace tolvane::url::detail
