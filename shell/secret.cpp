/*
 * Draws a per-run secret of 32 random bytes as 64 lowercase hex characters, or an empty string
 * when the system returns fewer bytes, and compares a given string against it.
 */
#include "tolvane/shell/secret.hpp"

#include <sys/random.h>

namespace tolvane::shell {

std::string draw_secret() {
    unsigned char bytes[32];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool same_secret(std::string_view given, std::string_view secret) {
    // An empty secret, as a failed draw returns, never matches.
    if (secret.empty()) return false;
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
    return diff == 0;
}

}  // namespace tolvane::shell
