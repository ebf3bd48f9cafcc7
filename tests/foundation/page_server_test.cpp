// Serving the picker page's files from the embedded table, with the page's policy.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "page_server.hpp"
#include "tolvane/context/generated.hpp"

namespace tolvane::shell {
namespace {

// Reads the source file straight from PAGE_FILES_DIR in binary mode, so served bodies are compared
// against the disk copy and not against the table.
std::string read_page_file(const std::string& name) {
    std::ifstream in(std::string(PAGE_FILES_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Computed here, apart from the generator, from the file on disk.
std::string expected_script_hash() {
    auto script = read_page_file("client.js");
    unsigned char digest[32];
    unsigned int n = 0;
    // For SHA-256, EVP_Digest writes 32 bytes and stores that count in n.
    EVP_Digest(script.data(), script.size(), digest, &n, EVP_sha256(), nullptr);
    // Zero-filled so the encoded text ends in a NUL. 44 base64 characters plus the terminator fit
    // well within 64.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, static_cast<int>(n));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

context::SecurityPolicy policy() { return context::generated::configuration().security; }

// Copies the header view into an owned string. The result outlives the response and compares
// directly with the expected C strings.
std::optional<std::string> header(const backend::HttpResponse& r, std::string_view name) {
    if (auto h = r.header(name)) return std::string(*h);
    return std::nullopt;
}

class PageServer : public ::testing::Test {
protected:
    // Every request goes through the generated policy, the same one the shell uses.
    backend::HttpResponse get(std::string_view target) { return serve_page(table_, policy(), target); }
    context::PageFileTable table_ = context::generated::page_file_table();
};

struct ServeCase {
    const char* target;
    const char* served_file;   // the file whose bytes come back
    const char* content_type;
    bool has_policy;
};

TEST_F(PageServer, AnswersEachRequestFromTheRightFile) {
    // The cases show that query, fragment, trailing slash, doubled slash and "." segments are
    // dropped. Percent escapes are decoded in either case, and a backslash acts as a separator.
    const ServeCase cases[] = {
        {"/", "index.html", "text/html", true},
        {"", "index.html", "text/html", true},
        {"/index.html", "index.html", "text/html", true},
        {"/index", "index.html", "text/html", true},  // ".html" fallback; type from the content
        {"/client.js", "client.js", "text/javascript", false},
        {"/client.js?v=2", "client.js", "text/javascript", false},
        {"/client.js#top", "client.js", "text/javascript", false},
        {"/client%2Ejs", "client.js", "text/javascript", false},
        {"/client%2ejs", "client.js", "text/javascript", false},
        {"/client.js/", "client.js", "text/javascript", false},
        {"//client.js", "client.js", "text/javascript", false},
        {"/./client.js", "client.js", "text/javascript", false},
        {"/client.css", "client.css", "text/css", false},
        {"/fonts.css", "fonts.css", "text/css", false},
        {"/fonts/iransans-regular.woff2", "fonts/iransans-regular.woff2", "application/font-woff", false},
        {"/fonts\\lahzeh-light.woff2", "fonts/lahzeh-light.woff2", "application/font-woff", false},
        {"/shore.webp", "shore.webp", "image/webp", false},
        // A missing script falls back to the page, typed by the request path.
        {"/missing.js", "index.html", "text/javascript", true},
        // Keys are case-sensitive.
        {"/CLIENT.JS", "index.html", "text/javascript", true},
        {"/fonts/../client.js", "index.html", "text/javascript", true},  // ".." stays in the key
        {"/nothing", "index.html", "text/html", true},
        {"/nothing.xyz", "index.html", "text/html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = get(c.target);
        EXPECT_EQ(r.status, 200);
        // Uses a bare == rather than EXPECT_EQ, so a mismatch on binary files such as fonts does
        // not print the bodies.
        EXPECT_TRUE(r.body == read_page_file(c.served_file)) << "served other bytes than " << c.served_file;
        EXPECT_EQ(header(r, "Content-Type"), c.content_type);
        // Only answers that carry the page's bytes get the policy header. Scripts, styles, fonts
        // and images come back without one.
        EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), c.has_policy);
        // Every answer carries the app origin, including fallbacks.
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://app.tolvane.internal");
    }
}

TEST_F(PageServer, PagePolicyAddsSelfAndTheScriptHashToScriptSrcOnly) {
    // "/" resolves to the page, so its header is the policy after the hash has been added.
    auto csp = header(get("/"), "Content-Security-Policy");
    ASSERT_TRUE(csp);
    const std::string hash = expected_script_hash();
    ASSERT_EQ(hash.size(), 53u);
    // 'self' is already present in the configured script-src, so the hash goes directly after it
    // and no second 'self' is added.
    EXPECT_NE(csp->find("script-src 'self' " + hash), std::string::npos) << *csp;
    // The configured style-src is left as it is, because there is no style hash to add.
    EXPECT_NE(csp->find("style-src 'self';"), std::string::npos) << *csp;
    // Searching again just past the first "sha256" finds nothing, so exactly one hash appears in
    // the whole header.
    EXPECT_EQ(csp->find("sha256", csp->find("sha256") + 1), std::string::npos) << "one hash only";
    for (const char* directive :
         {"default-src 'self'", "connect-src ipc: http://ipc.tolvane.internal", "object-src 'none'",
          "frame-src 'none'", "base-uri 'none'", "form-action 'none'"})
        EXPECT_NE(csp->find(directive), std::string::npos) << directive;
}

TEST(PageCsp, CreatesScriptSrcAndAddsSelfOnlyWhenMissing) {
    context::SecurityPolicy p;
    const std::vector<context::ScriptHash> hashes = {{context::ScriptHash::Kind::Script, "'sha256-A'"},
                                                     {context::ScriptHash::Kind::Style, "'sha256-B'"}};
    p.csp = "default-src 'self'";
    // Neither directive is present, so both are appended in order, each starting with 'self' and
    // followed by its hash.
    EXPECT_EQ(page_csp(p, hashes), "default-src 'self'; script-src 'self' 'sha256-A'; style-src 'self' 'sha256-B'");
    p.csp = "script-src 'self' https://x; style-src 'none'";
    // script-src already has 'self', so only the hash is appended. style-src lacks it, so 'self'
    // is added after 'none' and then the hash follows.
    EXPECT_EQ(page_csp(p, hashes), "script-src 'self' https://x 'sha256-A'; style-src 'none' 'self' 'sha256-B'");
    p.csp = "default-src 'self'";
    // With no hashes, the text is returned unchanged and no empty directive is created.
    EXPECT_EQ(page_csp(p, {}), "default-src 'self'");
    p.dangerous_disable_asset_csp_modification = true;
    // The flag turns off every change, even when hashes are given.
    EXPECT_EQ(page_csp(p, hashes), "default-src 'self'");
}

// A small table of our own shows the fallbacks and failures the real one cannot.
std::string compress(const std::string& text) {
    // Sized to Brotli's bound plus a margin. The final size comes back in n, and the buffer is
    // then trimmed to it.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    std::size_t n = out.size();
    // Quality 5 and window 22 are used. The test only needs valid streams, not a particular output
    // size.
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &n,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

// A view over the string's bytes without copying them. The strings must outlive the table, which
// is why they are static below.
std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(PageFileTableLookup, CorruptOrTruncatedStreamsCountAsAbsent) {
    static const std::string page = compress("<!doctype html><p>docs");
    static const std::string good = compress("body{}");
    // Dropping the last byte cuts the stream short. Appending a byte leaves data after the stream
    // end. Both cases, like plain text, must read as absent rather than as partial content.
    static const std::string truncated = good.substr(0, good.size() - 1);
    static const std::string trailing = good + "x";
    static const std::string garbage = "not brotli at all";
    context::PageFileTable table({{"/docs/index.html", bytes(page)},
                                  {"/a.css", bytes(good)},
                                  {"/b.css", bytes(truncated)},
                                  {"/c.css", bytes(trailing)},
                                  {"/d.css", bytes(garbage)}},
                                 {}, {});
    // get returns the decompressed text and only succeeds for a complete, well-formed stream.
    EXPECT_EQ(table.get("/a.css"), "body{}");
    EXPECT_FALSE(table.get("/b.css"));
    EXPECT_FALSE(table.get("/c.css"));
    EXPECT_FALSE(table.get("/d.css"));
    EXPECT_FALSE(table.get("/missing"));

    context::SecurityPolicy p;
    p.csp = "default-src 'self'";
    // "/docs" finds "/docs/index.html" through the third key, with the policy header.
    auto docs = serve_page(table, p, "/docs");
    EXPECT_EQ(docs.body, "<!doctype html><p>docs");
    EXPECT_TRUE(docs.header("Content-Security-Policy"));
    // Nothing answers and there is no index page: a plain-text 500 naming the request path.
    auto missing = serve_page(table, p, "/b.css");
    EXPECT_EQ(missing.status, 500);
    // The leading slash is removed from the path named in the message.
    EXPECT_EQ(missing.body, "asset not found: b.css");
    EXPECT_EQ(*missing.header("Content-Type"), "text/plain");
    // The origin header is sent even on the error response.
    EXPECT_EQ(*missing.header("Access-Control-Allow-Origin"), "http://app.tolvane.internal");
    // Bytes that are not UTF-8 after decoding become U+FFFD in the request path.
    EXPECT_EQ(serve_page(table, p, "/%FF.css").body, "asset not found: \xEF\xBF\xBD.css");
}

TEST(ContentType, ByExtensionThenByContent) {
    using namespace std::literals;
    struct Case {
        const char* path;
        std::string_view content;
        const char* type;
    };
    // The cases check the extension first, ignoring case. A known extension wins even over
    // recognised content, as with a.txt holding "wOF2" giving text/plain.
    const Case cases[] = {
        {"a.HTML", "", "text/html"},       {"a.less", "", "text/css"},
        {"a.mjs", "", "text/javascript"},  {"a.jsonld", "", "application/ld+json"},
        {"a.svg", "", "image/svg+xml"},    {"a.csv", "", "text/csv"},
        {"a.txt", "wOF2", "text/plain"},   {"a.bin", "wOF2xxxx", "application/font-woff"},
        {"a", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
        {"a", "<!DOCTYPE html>", "text/html"},
        {"a", "plain", "application/octet-stream"},
        {"a.woff2", "plain", "font/woff2"},
        {"a.unknownext", "plain", "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type(c.path, c.content), c.type) << c.path;
}

}  // namespace
}  // namespace tolvane::shell
