// Build-time generator: turns config/ and the built picker page files into C++ that the
// program compiles in. Nothing of this is read from disk at run time.
//
//   generate_context <config-dir> <pages-dir> <out-dir>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane/shell/hosts.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
    if (fs::exists(path) && read_file(path) == text) return;
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("sha-256 failed");
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
}

std::string cpp_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, const std::string& bytes) {
    std::string out = "alignas(16) static const unsigned char " + name + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n  ";
        out += std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
    }
    return out + "\n};\n";
}

std::string number(const json& value) {
    std::ostringstream s;
    s << value.get<double>();
    return s.str();
}

// One window definition: only the stated settings; the rest keep the shell's defaults.
std::string window_definition(const json& window) {
    static const std::map<std::string, std::string> booleans = {
        {"create", "create"}, {"center", "center"}, {"resizable", "resizable"},
        {"maximizable", "maximizable"}, {"minimizable", "minimizable"}, {"closable", "closable"},
        {"fullscreen", "fullscreen"}, {"focus", "focus"}, {"visible", "visible"},
        {"decorations", "decorations"}, {"alwaysOnTop", "always_on_top"},
        {"alwaysOnBottom", "always_on_bottom"}, {"incognito", "incognito"},
        {"useHttpsScheme", "use_https_scheme"}, {"zoomHotkeysEnabled", "zoom_hotkeys_enabled"},
        {"transparent", "transparent"}, {"maximized", "maximized"}, {"shadow", "shadow"},
        {"dragDropEnabled", "drag_drop_enabled"}, {"skipTaskbar", "skip_taskbar"},
    };
    static const std::map<std::string, std::string> numbers = {
        {"width", "width"}, {"height", "height"}, {"x", "x"}, {"y", "y"},
        {"minWidth", "min_width"}, {"minHeight", "min_height"},
        {"maxWidth", "max_width"}, {"maxHeight", "max_height"},
    };
    std::string out = "    {\n        WindowDefinition w;\n";
    for (const auto& [key, value] : window.items()) {
        if (auto b = booleans.find(key); b != booleans.end()) {
            out += "        w." + b->second + " = " + (value.get<bool>() ? "true" : "false") + ";\n";
        } else if (auto n = numbers.find(key); n != numbers.end()) {
            out += "        w." + n->second + " = " + number(value) + ";\n";
        } else if (key == "label") {
            out += "        w.label = " + cpp_string(value.get<std::string>()) + ";\n";
        } else if (key == "title") {
            out += "        w.title = " + cpp_string(value.get<std::string>()) + ";\n";
        } else if (key == "url") {
            auto text = value.get<std::string>();
            bool external = text.starts_with("http://") || text.starts_with("https://");
            out += "        w.url = PageRef{PageRef::Kind::" + std::string(external ? "External" : "App") +
                   ", " + cpp_string(text) + "};\n";
        } else {
            throw std::runtime_error("unknown window setting `" + key + "`");
        }
    }
    return out + "        windows.push_back(std::move(w));\n    }\n";
}

std::string permission_identifier(const std::string& prefix, std::string command) {
    std::replace(command.begin(), command.end(), '_', '-');
    return prefix + command;
}

std::string generate_config(const fs::path& config_dir) {
    auto conf = json::parse(read_file(config_dir / "tolvane.conf.json"));
    auto security = conf.at("app").at("security");
    const auto csp = security.at("csp").get<std::string>();
    const auto bridge = "http://" + std::string(tolvane::shell::SHELL_BRIDGE_HOST);
    if (csp.find(bridge) == std::string::npos)
        throw std::runtime_error("the policy's connect-src must name the bridge origin " + bridge);

    std::string out =
        "// Generated from config/; do not edit.\n"
        "#include \"tolvane/context/generated.hpp\"\n\n"
        "namespace tolvane::context::generated {\n\n";

    out += "Config configuration() {\n    Config config;\n";
    out += "    config.identity = {" + cpp_string(conf.at("productName")) + ", " +
           cpp_string(conf.at("version")) + ", " + cpp_string(conf.at("identifier")) + "};\n";
    out += "    auto& windows = config.windows;\n";
    for (const auto& window : conf.at("app").at("windows")) out += window_definition(window);
    out += "    config.security.csp = " + cpp_string(csp) + ";\n";
    for (const auto& capability : security.at("capabilities"))
        out += "    config.security.capabilities.push_back(" + cpp_string(capability) + ");\n";
    out += "    config.build.frontend_dist = " + cpp_string(conf.at("build").at("frontendDist")) + ";\n";
    for (const auto& icon : conf.at("bundle").at("icon"))
        out += "    config.bundle.icons.push_back(" + cpp_string(icon) + ");\n";
    auto mode = conf.at("bundle").at("windows").at("webviewInstallMode");
    if (mode.at("type") != "downloadBootstrapper")
        throw std::runtime_error("only the download bootstrapper install mode is supported");
    out += "    config.bundle.webview_install_mode = BundleConfig::WebviewInstallMode::DownloadBootstrapper;\n";
    out += "    config.bundle.webview_install_silent = " +
           std::string(mode.value("silent", true) ? "true" : "false") + ";\n";
    out += "    return config;\n}\n\n";

    auto package = conf.at("package");
    out += "PackageData package_data() {\n    return {" + cpp_string(package.at("name")) + ", " +
           cpp_string(conf.at("version")) + ", " + cpp_string(package.at("authors")) + ", " +
           cpp_string(package.at("description")) + ", " + cpp_string(package.at("crateName")) +
           "};\n}\n\n";

    // The program's own permission group, and the capabilities resolved into rules.
    auto commands = json::parse(read_file(config_dir / "permissions" / "commands.json")).at("commands");
    std::map<std::string, std::pair<std::string, std::string>> permissions;  // id -> (allow, deny)
    for (const auto& c : commands) {
        auto name = c.get<std::string>();
        permissions[permission_identifier("allow-", name)] = {name, ""};
        permissions[permission_identifier("deny-", name)] = {"", name};
    }
    out += "std::vector<GeneratedPermission> own_permissions() {\n    return {\n";
    for (const auto& [id, lists] : permissions)
        out += "        {" + cpp_string(id) + ", " + cpp_string(lists.first) + ", " +
               cpp_string(lists.second) + "},\n";
    out += "    };\n}\n\n";

    out += "std::vector<GeneratedRule> resolved_rules() {\n    return {\n";
    for (const auto& capability_name : security.at("capabilities")) {
        auto file = config_dir / "capabilities" / (capability_name.get<std::string>() + ".json");
        auto capability = json::parse(read_file(file));
        if (!capability.value("local", false))
            throw std::runtime_error("only local capabilities are supported");
        for (const auto& permission : capability.at("permissions")) {
            auto it = permissions.find(permission.get<std::string>());
            if (it == permissions.end())
                throw std::runtime_error("unknown permission " + permission.get<std::string>());
            if (it->second.first.empty()) continue;  // deny permissions resolve to no allow rule
            for (const auto& window : capability.at("windows"))
                out += "        {" + cpp_string(it->second.first) + ", " + cpp_string(window) + "},\n";
        }
    }
    out += "    };\n}\n\n}  // namespace tolvane::context::generated\n";
    return out;
}

std::string generate_pages(const fs::path& pages_dir, const fs::path& icon) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(pages_dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());

    std::string arrays, entries, script_hash;
    int n = 0;
    for (const auto& file : files) {
        auto key = "/" + fs::relative(file, pages_dir).generic_string();
        auto bytes = read_file(file);
        auto name = "page_" + std::to_string(n++);
        arrays += "// " + key + "\n" + byte_array(name, brotli(bytes));
        entries += "        {" + cpp_string(key) + ", {" + name + ", sizeof " + name + "}},\n";
        if (key == "/client.js") script_hash = sha256_source(bytes);
    }
    if (script_hash.empty()) throw std::runtime_error("the page files hold no client.js");
    if (!fs::exists(pages_dir / "index.html")) throw std::runtime_error("the page files hold no index.html");

    return "// Generated from the picker page files; do not edit.\n"
           "#include \"tolvane/context/generated.hpp\"\n\n"
           "namespace tolvane::context::generated {\n\n" +
           arrays + byte_array("icon_png_bytes", read_file(icon)) +
           "\nPageFileTable page_file_table() {\n    return PageFileTable(\n        {\n" + entries +
           "        },\n        {ScriptHash{ScriptHash::Kind::Script, " + cpp_string(script_hash) +
           "}},\n        {{\"/index.html\", {}}});\n}\n\n"
           "std::span<const unsigned char> icon_png() { return icon_png_bytes; }\n\n"
           "}  // namespace tolvane::context::generated\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: generate_context <config-dir> <pages-dir> <out-dir>\n";
        return 2;
    }
    try {
        fs::path config_dir = argv[1], pages_dir = argv[2], out_dir = argv[3];
        fs::create_directories(out_dir);
        write_if_changed(out_dir / "config.cpp", generate_config(config_dir));
        write_if_changed(out_dir / "page_files.cpp", generate_pages(pages_dir, config_dir / "icon.png"));
    } catch (const std::exception& e) {
        std::cerr << "generate_context: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
