// The application context as the build fixes it.
#include <gtest/gtest.h>

#include "headless.hpp"
#include "tolvane/context/build.hpp"
#include "tolvane/context/generated.hpp"

namespace tolvane::context {
namespace {

// Resets the headless backend options before and after each test. Otherwise a test that sets an
// icon or a failure would leak it into later tests that build a context.
class Context : public ::testing::Test {
protected:
    void SetUp() override { shell::headless::set_options({}); }
    void TearDown() override { shell::headless::set_options({}); }
};

TEST_F(Context, IdentityPackageAndPolicy) {
    // Builds the full context from the embedded page table, the same way start-up does, and checks
    // the identity, package, security and bundle settings the build fixed.
    auto ctx = build_app_context(generated::page_file_table());
    EXPECT_EQ(ctx.config.identity.product_name, "Tolvane");
    EXPECT_EQ(ctx.config.identity.version, "0.17.0");
    EXPECT_EQ(ctx.config.identity.identifier, "ir.tolvane.client");
    EXPECT_EQ(ctx.package_info.name, "Tolvane");
    // The five SemVer fields follow the parse test below: major, minor, patch, pre-release text,
    // build text. Empty strings mean neither suffix is present.
    EXPECT_EQ(ctx.package_info.version, (SemVer{0, 17, 0, "", ""}));
    EXPECT_EQ(ctx.package_info.crate_name, "tolvane-client");
    EXPECT_EQ(ctx.package_info.authors, "");
    EXPECT_EQ(ctx.config.security.csp,
              "default-src 'self'; style-src 'self'; script-src 'self'; "
              "connect-src ipc: http://ipc.tolvane.internal; object-src 'none'; frame-src 'none'; "
              "base-uri 'none'; form-action 'none'");
    EXPECT_EQ(ctx.config.security.capabilities, std::vector<std::string>{"client"});
    EXPECT_FALSE(ctx.config.security.asset_protocol_enabled);
    EXPECT_FALSE(ctx.config.security.dangerous_disable_asset_csp_modification);
    EXPECT_FALSE(ctx.config.tray_icon);
    EXPECT_EQ(ctx.config.build.frontend_dist, "build-cache/client");
    EXPECT_EQ(ctx.config.bundle.icons, (std::vector<std::string>{"icon.png", "icon.ico"}));
    EXPECT_TRUE(ctx.plugin_global_scripts.empty());
}

// Whole-object equality against a default-constructed definition with only the six fields set. Any
// other field that differed from its default would fail this comparison.
TEST_F(Context, PickerWindowDiffersFromTheDefaultsOnlyInItsSixSettings) {
    auto ctx = build_app_context(generated::page_file_table());
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    WindowDefinition expected;  // the shell's defaults
    expected.center = true;
    expected.width = 1060;
    expected.height = 700;
    expected.min_width = 720;
    expected.min_height = 560;
    // Compared as raw UTF-8 bytes, so the stored title must match this exact byte sequence.
    expected.title = "\xD8\xAA\xD9\x88\xD9\x84\xD9\x88\xD8\xA7\xD9\x86";  // "تولوان"
    EXPECT_EQ(ctx.config.windows[0], expected);
    // size() counts bytes, not characters. The twelve escapes above give 12, which pins the
    // encoding and not only the visible text.
    EXPECT_EQ(expected.title.size(), 12u);
}

// These are the defaults the picker-window test relies on. Changing any of them silently changes
// what that comparison means.
TEST_F(Context, DefaultsOfADefinitionThatStatesOnlyATitle) {
    WindowDefinition w;
    w.title = "x";
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, (PageRef{PageRef::Kind::App, "index.html"}));
    EXPECT_EQ(w.width, 800);
    EXPECT_EQ(w.height, 600);
    // The four limits are unset by default. Each converts to false, so a single check covers them
    // all.
    EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height);
    EXPECT_FALSE(w.center);
    EXPECT_FALSE(w.incognito);
    EXPECT_FALSE(w.use_https_scheme);
    EXPECT_EQ(w.new_window_response, NewWindowResponse::Deny);
}

TEST_F(Context, AccessTableHoldsTheOneResolvedRule) {
    auto ctx = build_app_context(generated::page_file_table());
    // Exactly one command is allowed, so any extra entry from the resolved permissions would fail
    // here.
    ASSERT_EQ(ctx.access.allowed_commands.size(), 1u);
    const auto& rules = ctx.access.allowed_commands.at("connect_server");
    ASSERT_EQ(rules.size(), 1u);
    // The rule is limited to local content in the window labelled "main", with no webview
    // restriction.
    EXPECT_EQ(rules[0].context, AccessRule::Context::Local);
    EXPECT_EQ(rules[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(rules[0].webviews.empty());
    EXPECT_TRUE(ctx.access.denied_commands.empty());
    EXPECT_TRUE(ctx.access.own_group_governed);
    ASSERT_FALSE(ctx.access.permission_groups.empty());
    // The first group's value holds the client's own permissions. Both its allow and deny entries
    // exist, but no default permission is set.
    const auto& own = ctx.access.permission_groups.front().second;
    ASSERT_EQ(own.permissions.size(), 2u);
    // Checks that iteration starts at the allow entry, ahead of the deny entry.
    EXPECT_EQ(own.permissions.begin()->first, "allow-connect-server");
    EXPECT_EQ(own.permissions.at("allow-connect-server").allow, std::vector<std::string>{"connect_server"});
    EXPECT_EQ(own.permissions.at("deny-connect-server").deny, std::vector<std::string>{"connect_server"});
    EXPECT_FALSE(own.default_permission);
}

TEST_F(Context, PageFileTableHoldsEveryPageFileAndTheScriptHash) {
    auto table = generated::page_file_table();
    std::vector<std::string> paths;
    // Collects every path so that membership can be checked. Extra files in the table do not fail
    // the test.
    for (const auto& f : table.iter()) paths.push_back(f.path);
    for (const char* expected : {"/index.html", "/client.js", "/client.css", "/fonts.css", "/shore.webp",
                                 "/fonts/iransans-regular.woff2", "/fonts/iransans-medium.woff2",
                                 "/fonts/iransans-demibold.woff2", "/fonts/iransans-bold.woff2",
                                 "/fonts/lahzeh-light.woff2"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected;
    // Only one hash is expected, for the page's script. No style hash is listed.
    auto hashes = table.csp_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, ScriptHash::Kind::Script);
    // 53 = 8 for the opening "'sha256-" + 44 base64 characters for a 32-byte digest + 1 for the
    // closing quote.
    EXPECT_EQ(hashes[0].text.size(), 53u);
    EXPECT_TRUE(hashes[0].text.starts_with("'sha256-"));
    // Lookup is not keyed by page: any path, even one not in the table, gets the same list.
    EXPECT_EQ(table.csp_hashes("/other.html"), hashes);  // the global list applies to every page
}

TEST_F(Context, IconIsLoadedAtTheSystemSizeOrThirtyTwo) {
    // A 4x4 source with 4 bytes per pixel (64 bytes, all 200) is scaled to the chosen size.
    Icon source{std::vector<std::uint8_t>(4 * 4 * 4, 200), 4, 4};
    struct Case {
        std::pair<int, int> metric;
        std::uint32_t width, height;
    };
    // Each axis is handled on its own. {48,48} keeps 48x48, {0,0} falls back to 32x32, and {-5,64}
    // gives width 32 from the negative metric but keeps height 64.
    for (auto c : {Case{{48, 48}, 48, 48}, Case{{0, 0}, 32, 32}, Case{{-5, 64}, 32, 64}}) {
        shell::headless::Options o;
        o.icon_metric = c.metric;
        o.icon_resource = source;
        shell::headless::set_options(o);
        // A fresh context is built per case, after the options are set, so each case sees only its
        // own metric.
        auto icon = build_app_context(generated::page_file_table()).default_window_icon;
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->width, c.width);
        EXPECT_EQ(icon->height, c.height);
        // The pixel buffer must match the new size: for example 32*64*4 = 8192 bytes in the third
        // case.
        EXPECT_EQ(icon->rgba.size(), std::size_t{c.width} * c.height * 4);
    }
}

TEST_F(Context, MissingIconLeavesNone) {
    // Empty options supply no icon resource, so the context has no default window icon and
    // building it does not fail.
    shell::headless::set_options({});
    EXPECT_FALSE(build_app_context(generated::page_file_table()).default_window_icon);
}

TEST(SemVerParse, AcceptsAndRefuses) {
    EXPECT_EQ(*parse_semver("0.17.0"), (SemVer{0, 17, 0, "", ""}));
    EXPECT_EQ(*parse_semver("1.2.3-rc.1+build.5"), (SemVer{1, 2, 3, "rc.1", "build.5"}));
    // The refusals cover an empty string, fewer or more than three parts, a non-digit part, a
    // leading zero, an empty suffix after '-' or '+', an empty part and a leading sign.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3", "1.2.3.4", "-1.2.3"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

}  // namespace
}  // namespace tolvane::context
