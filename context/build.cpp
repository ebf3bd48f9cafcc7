/*
 * Turns the build-time generated data into the AppContext the shell starts from. build_app_context
 * reads the configuration, the icon and the package data, throws when the package version fails
 * parse_semver, and lays the generated permissions and rules into an AccessTable. parse_semver
 * strips the build metadata, then the pre-release, then reads three numbers, failing at the first
 * part that is_identifier_part or dotted_parts rejects.
 */
#include "tolvane/context/build.hpp"

#include <charconv>
#include <stdexcept>

#include "tolvane/context/generated.hpp"
#include "tolvane/shell/icon_source.hpp"

namespace tolvane::context {

namespace {

constexpr int kIconResource = 32512;

// Numeric parts take only digits and may not start with zero unless they are just "0", so "07"
// fails. Other parts also take ASCII letters and hyphens. Empty parts fail.
bool is_identifier_part(std::string_view part, bool numeric) {
    if (part.empty()) return false;
    for (char c : part) {
        bool ok = (c >= '0' && c <= '9') || (!numeric && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'));
        if (!ok) return false;
    }
    return !(numeric && part.size() > 1 && part.front() == '0');
}

bool dotted_parts(std::string_view text) {
    std::size_t start = 0;
    // Reaching i == size closes the last part, so an empty part anywhere fails: "", "a..b" and
    // "rc." are all rejected.
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '.') {
            if (!is_identifier_part(text.substr(start, i - start), false)) return false;
            start = i + 1;
        }
    return true;
}

}  // namespace

Expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    // "1.2.3-rc.1+b.5" gives build "b.5", then pre "rc.1", leaving "1.2.3" for the numbers.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!dotted_parts(v.build)) return unexpected("invalid build metadata");
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!dotted_parts(v.pre)) return unexpected("invalid pre-release");
        text = text.substr(0, dash);
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        auto end = i < 2 ? text.find('.', start) : text.size();
        if (end == std::string_view::npos) return unexpected("expected MAJOR.MINOR.PATCH");
        auto part = text.substr(start, end - start);
        if (!is_identifier_part(part, true)) return unexpected("invalid version number");
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        // A number too large for 64 bits passes the digit check, but from_chars reports it as out
        // of range.
        if (ec != std::errc{} || ptr != part.data() + part.size()) return unexpected("invalid version number");
        start = end + 1;
    }
    return v;
}

std::optional<Icon> load_default_window_icon() {
    auto [width, height] = shell::system_icon_metric();
    if (width <= 0) width = 32;
    if (height <= 0) height = 32;
    return shell::load_icon_resource(kIconResource, width, height);
}

AppContext build_app_context(PageFileTable table) {
    // 1. The configuration.
    Config config = generated::configuration();

    // 3. The default window icon, if it can be had.
    auto icon = load_default_window_icon();

    // 4. The package identity.
    auto package = generated::package_data();
    auto version = parse_semver(package.version);
    if (!version) throw std::runtime_error("version " + package.version + ": " + version.error());

    // 5. The access data: the own group first, then the resolved rules.
    AccessTable access;
    PermissionManifest own;
    for (const auto& p : generated::own_permissions()) {
        CommandPermission permission;
        permission.identifier = p.identifier;
        if (!p.allow.empty()) permission.allow.push_back(p.allow);
        if (!p.deny.empty()) permission.deny.push_back(p.deny);
        // emplace keeps the first entry for a key, so a repeated identifier in the generated list
        // is dropped.
        own.permissions.emplace(p.identifier, std::move(permission));
    }
    access.permission_groups.emplace_back("__app__", std::move(own));
    for (const auto& rule : generated::resolved_rules()) {
        AccessRule resolved;
        resolved.context = AccessRule::Context::Local;
        resolved.windows.push_back(rule.window_pattern);
        // Rules for one command collect in generation order, each holding a single window pattern.
        access.allowed_commands[rule.command].push_back(std::move(resolved));
    }
    access.own_group_governed = true;

    // 2 and 6. The page files move in; no plugin scripts.
    return AppContext{std::move(config),
                      std::move(table),
                      std::move(icon),
                      PackageIdentity{package.name, std::move(*version), package.authors,
                                      package.description, package.crate_name},
                      std::move(access),
                      {}};
}

}  // namespace tolvane::context
