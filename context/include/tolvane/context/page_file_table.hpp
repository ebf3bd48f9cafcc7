// The picker page's files, embedded at build time as Brotli streams, with the
// content-security hashes their policy must list. Immutable; safe to share between threads.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::context {

struct ScriptHash {
    enum class Kind { Script, Style };
    Kind kind;
    std::string text;  // "'sha256-" + Base64(SHA-256) + "'"

    friend bool operator==(const ScriptHash&, const ScriptHash&) = default;
};

struct PageFile {
    std::string path;                       // "/index.html"
    std::span<const unsigned char> stored;  // one complete Brotli stream
};

class PageFileTable {
public:
    PageFileTable(std::vector<PageFile> files, std::vector<ScriptHash> global_hashes,
                  std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes);

    // Set-up: nothing to do; the table is static data.
    void setup() const {}

    // The decompressed bytes for a key, or nothing when the key is absent or its stream
    // does not decompress cleanly.
    std::optional<std::string> get(std::string_view key) const;

    // Every entry as path and stored (still compressed) bytes.
    std::vector<PageFile> iter() const;

    // The global hash list followed by the page's own list, if it has one.
    std::vector<ScriptHash> csp_hashes(std::string_view html_path) const;

private:
    std::map<std::string, std::span<const unsigned char>, std::less<>> files_;
    std::vector<ScriptHash> global_hashes_;
    std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes_;
};

// Decompresses one Brotli stream through fixed 4 KiB buffers; nothing on a corrupt stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored);

}  // namespace tolvane::context
