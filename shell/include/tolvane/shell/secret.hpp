// Per-run secrets: the bridge keys of the web views and the loopback server's proxy credentials.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::shell {

// 256 random bits from the system, as lower-case hex; empty when the system gives none.
std::string draw_secret();

// Compares without stopping at the first differing byte; an empty secret matches nothing.
bool same_secret(std::string_view given, std::string_view secret);

}  // namespace tolvane::shell
