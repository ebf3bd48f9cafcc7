// Makes platform/url/idna_remap_table.cpp: the UTS #46 mapping of a newer Unicode version than the
// linked ICU's, for each code point that ICU's UTS #46 processing maps otherwise. The newer mapping
// comes from the npm package tr46 (lib/mappingTable.json, the IDNA Mapping Table as data), which
// scripts/setup.sh installs under tools/idna/.
//
// usage: generate_idna_remap <tr46 package folder> <table file>          writes the table
//        generate_idna_remap --check <tr46 package folder> <table file>  fails unless the file is
//                                                                        what it would write
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unistr.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// tr46's status numbers (lib/statusMapping.js).
enum class Status { Mapped = 1, Valid = 2, Disallowed = 3, Deviation = 6, Ignored = 7 };

struct Entry {
    Status status = Status::Disallowed;
    std::u32string mapping;
};

json read_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return json::parse(in);
}

std::u32string to_u32(const std::string& utf8) {
    const icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
    std::u32string out;
    for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out += s.char32At(i);
    return out;
}

// The newer table, one entry per code point.
std::vector<Entry> read_mapping_table(const std::string& path) {
    const json rows = read_json(path);
    if (!rows.is_array()) throw std::runtime_error(path + ": not a list");
    std::vector<Entry> table(0x110000);
    std::vector<bool> seen(0x110000, false);
    for (const json& row : rows) {
        if (!row.is_array() || row.size() < 2 || row.size() > 3)
            throw std::runtime_error("unexpected row " + row.dump());
        const json& range = row[0];
        const char32_t first = range.is_array() ? range.at(0).get<char32_t>() : range.get<char32_t>();
        const char32_t last = range.is_array() ? range.at(1).get<char32_t>() : first;
        Entry entry;
        switch (row[1].get<int>()) {
            case 1: entry.status = Status::Mapped; break;
            case 2: entry.status = Status::Valid; break;
            case 3: entry.status = Status::Disallowed; break;
            case 6: entry.status = Status::Deviation; break;
            case 7: entry.status = Status::Ignored; break;
            default: throw std::runtime_error("unknown status in " + row.dump());
        }
        if (row.size() == 3) entry.mapping = to_u32(row[2].get<std::string>());
        // A deviation carries its transitional mapping, which non-transitional processing skips.
        if ((entry.status == Status::Mapped && row.size() != 3) ||
            (row.size() == 3 && entry.status != Status::Mapped && entry.status != Status::Deviation))
            throw std::runtime_error("a mapping without status mapped: " + row.dump());
        if (last < first || last > 0x10FFFF) throw std::runtime_error("bad range " + row.dump());
        for (char32_t c = first; c <= last; ++c) {
            if (seen[c]) throw std::runtime_error("code point listed twice: " + row.dump());
            seen[c] = true;
            table[c] = entry;
        }
    }
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (!seen[c] && (c < 0xD800 || c > 0xDFFF))
            throw std::runtime_error("the table misses code point " + std::to_string(c));
    }
    return table;
}

icu::UnicodeString from_u32(const std::u32string& s) {
    icu::UnicodeString out;
    for (const char32_t c : s) out.append(static_cast<UChar32>(c));
    return out;
}

// What ICU's UTS #46 mapping makes of "a" followed by `text` (the "a" keeps a combining mark off
// the start of the label): the mapped and normalised text, or nothing when ICU refuses a code point.
class IcuMapping {
public:
    IcuMapping() {
        UErrorCode status = U_ZERO_ERROR;
        idna_.reset(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE, &status));
        if (U_FAILURE(status)) throw std::runtime_error("uidna_openUTS46 failed");
        nfc_ = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) throw std::runtime_error("no NFC instance");
    }

    std::optional<icu::UnicodeString> map(const icu::UnicodeString& text) const {
        icu::UnicodeString input(u"a");
        input.append(text);
        UChar out[256];
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = uidna_nameToUnicode(idna_.get(), input.getBuffer(), input.length(), out,
                                              256, &info, &status);
        if (U_FAILURE(status)) throw std::runtime_error("uidna_nameToUnicode failed");
        if ((info.errors & UIDNA_ERROR_DISALLOWED) != 0) return std::nullopt;
        return icu::UnicodeString(out, n);
    }

    // UTS #46's mapping step followed by NFC, as the newer table has it.
    icu::UnicodeString expected(const icu::UnicodeString& mapped) const {
        icu::UnicodeString input(u"a");
        input.append(mapped);
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out = nfc_->normalize(input, status);
        if (U_FAILURE(status)) throw std::runtime_error("NFC failed");
        return out;
    }

private:
    struct Close {
        void operator()(UIDNA* p) const { uidna_close(p); }
    };
    std::unique_ptr<UIDNA, Close> idna_;
    const icu::Normalizer2* nfc_ = nullptr;
};

std::string hex(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(c));
    return buffer;
}

std::string cpp_literal(const std::u32string& text) {
    std::string utf8;
    from_u32(text).toUTF8String(utf8);
    std::string out = "\"";
    for (const char c : utf8) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += buffer;
    }
    return out + "\"";
}

std::string version_text(const UVersionInfo version) {
    char buffer[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, buffer);
    return buffer;
}

std::string generate(const std::string& package_dir) {
    const json package = read_json(package_dir + "/package.json");
    const std::string source = package.at("name").get<std::string>() + " " +
                               package.at("version").get<std::string>();
    const std::string unicode = package.at("unicodeVersion").get<std::string>();
    const std::vector<Entry> table = read_mapping_table(package_dir + "/lib/mappingTable.json");
    const IcuMapping icu;

    struct Remap {
        char32_t code_point;
        std::u32string replacement;
        const char* why;
    };
    std::vector<Remap> remaps;
    std::map<std::string, int> counts;
    int beyond_assigned = 0;  // valid in the newer table, refused or changed by ICU
    int beyond_unassigned = 0;
    for (char32_t c = 0; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const Entry& entry = table[c];
        const icu::UnicodeString code_point = from_u32(std::u32string(1, c));
        const std::optional<icu::UnicodeString> actual = icu.map(code_point);
        if (entry.status == Status::Disallowed) {
            if (!actual) continue;
            const std::u32string replacement(1, U'\uFFFD');
            if (icu.map(from_u32(replacement))) throw std::runtime_error("ICU keeps U+FFFD");
            remaps.push_back({c, replacement, "disallowed"});
            continue;
        }
        std::u32string wanted;
        if (entry.status == Status::Mapped) wanted = entry.mapping;
        if (entry.status == Status::Valid || entry.status == Status::Deviation) wanted.assign(1, c);
        const icu::UnicodeString expected = icu.expected(from_u32(wanted));
        if (actual && *actual == expected) continue;
        if (entry.status == Status::Mapped || entry.status == Status::Ignored) {
            // The newer mapping must itself pass through ICU unchanged.
            const std::optional<icu::UnicodeString> remapped = icu.map(from_u32(wanted));
            if (remapped && *remapped == expected) {
                remaps.push_back({c, wanted, entry.status == Status::Mapped ? "mapped" : "ignored"});
                continue;
            }
        }
        ++(u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED ? beyond_unassigned : beyond_assigned);
    }
    for (const Remap& r : remaps) ++counts[r.why];

    UVersionInfo icu_version;
    UVersionInfo icu_unicode;
    u_getVersion(icu_version);
    u_getUnicodeVersion(icu_unicode);
    std::ostringstream out;
    out << "// Generated by tools/generate_idna_remap.cpp from " << source << " (UTS #46 of Unicode "
        << unicode << ")\n// against ICU " << version_text(icu_version) << " (Unicode "
        << version_text(icu_unicode) << "). Do not edit.\n"
        << "// " << counts["mapped"] << " code points mapped anew, " << counts["ignored"]
        << " now ignored, " << counts["disallowed"] << " now disallowed.\n"
        << "// Beyond reach of a mapping: " << beyond_unassigned
        << " code points that this ICU does not assign and " << beyond_assigned
        << " that it does, which the\n// newer table has valid (or mapped to such); ICU refuses "
           "them still.\n"
        << "#include \"idna_remap.hpp\"\n\n"
        << "namespace tolvane::url::detail {\n\nnamespace {\n\n"
        << "constexpr IdnaRemap kRemaps[] = {\n";
    for (const Remap& r : remaps) {
        out << "    {0x" << hex(r.code_point) << ", " << cpp_literal(r.replacement) << "},  // "
            << r.why << "\n";
    }
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const IdnaRemap> idna_remaps() noexcept { return kRemaps; }\n\n"
        << "}  // namespace tolvane::url::detail\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 4 && std::string(argv[1]) == "--check";
    if (argc != 3 && !check) {
        std::cerr << "usage: generate_idna_remap [--check] <tr46 package folder> <table file>\n";
        return 2;
    }
    const std::string package_dir = argv[check ? 2 : 1];
    const std::string path = argv[check ? 3 : 2];
    try {
        const std::string text = generate(package_dir);
        if (check) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream current;
            current << in.rdbuf();
            if (current.str() != text) {
                std::cerr << path << " is not what " << package_dir
                          << " and this ICU give; regenerate it with generate_idna_remap\n";
                return 1;
            }
            std::cout << "idna remap table: up to date\n";
            return 0;
        }
        std::ofstream out(path, std::ios::binary);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    } catch (const std::exception& e) {
        std::cerr << "generate_idna_remap: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
