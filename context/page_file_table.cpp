/*
 * Holds Brotli-compressed files keyed by path, plus script hashes, and decompresses a file only
 * when it is asked for. The constructor moves the files into a path-keyed lookup. `get` finds one
 * and passes its stored bytes to `brotli_decompress`, which streams them through 4096-byte input
 * and output buffers. `iter` copies the path/stored pairs back out, still compressed, and
 * `csp_hashes` joins the global hash list with any list kept for one HTML path.
 */
#include "tolvane/context/page_file_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace tolvane::context {

PageFileTable::PageFileTable(std::vector<PageFile> files, std::vector<ScriptHash> global_hashes,
                             std::map<std::string, std::vector<ScriptHash>, std::less<>> page_hashes)
    : global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {
    for (auto& f : files) files_.emplace(std::move(f.path), f.stored);
}

std::optional<std::string> PageFileTable::get(std::string_view key) const {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    // A missing key and a stream that fails to decode both give nullopt, so a caller cannot tell
    // them apart.
    return brotli_decompress(it->second);
}

std::vector<PageFile> PageFileTable::iter() const {
    std::vector<PageFile> out;
    out.reserve(files_.size());
    // The bytes stay compressed, and the order follows the iteration order of files_.
    for (const auto& [path, stored] : files_) out.push_back({path, stored});
    return out;
}

std::vector<ScriptHash> PageFileTable::csp_hashes(std::string_view html_path) const {
    // Global hashes come first, then those for this page, with no deduplication; a path with no
    // entry gets the global list alone.
    std::vector<ScriptHash> out = global_hashes_;
    if (auto it = page_hashes_.find(html_path); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stored) {
    constexpr std::size_t kBuffer = 4096;
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out;
    // The compressed size is only a first guess; append grows the string further when the output
    // is larger.
    out.reserve(stored.size());
    std::array<std::uint8_t, kBuffer> in_buf{};
    std::array<std::uint8_t, kBuffer> out_buf{};
    std::size_t offset = 0;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = in_buf.data();

    for (;;) {
        // Refills only after the decoder has consumed the previous chunk; for example, 10000
        // stored bytes arrive as chunks of 4096, 4096 and 1808.
        if (avail_in == 0 && offset < stored.size()) {
            avail_in = std::min(kBuffer, stored.size() - offset);
            std::copy_n(stored.data() + offset, avail_in, in_buf.data());
            offset += avail_in;
            next_in = in_buf.data();
        }
        std::size_t avail_out = out_buf.size();
        std::uint8_t* next_out = out_buf.data();
        auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                    &next_out, nullptr);
        // Whatever the decoder wrote this round is kept before the result is examined.
        out.append(reinterpret_cast<const char*>(out_buf.data()), out_buf.size() - avail_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Trailing bytes after the stream make it corrupt.
                if (avail_in != 0 || offset != stored.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // Empty input ends here: the first call sees no bytes and asks for more, while
                // offset already equals the size of 0.
                if (offset == stored.size()) return std::nullopt;  // truncated
                break;
            // Input still pending stays in in_buf, so the next round continues from next_in
            // without a refill.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
                return std::nullopt;
        }
    }
}

}  // namespace tolvane::context
