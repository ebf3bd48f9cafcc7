// bench_url: URLs parsed per second over every input of urltestdata.json (not a test).
// Each case parses its base string too, as `new URL(input, base)` does; bench_node.mjs measures
// Node's URL on the same work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/platform/url.hpp"
#include "url_test_support.hpp"

namespace {

using tolvane::url::Url;

struct Case {
    std::string input;
    std::optional<std::string> base;
};

// Loads the cases once, into a function-local static, so that reading and parsing the JSON stays
// outside the timed loops. Entries that are not objects are passed over, and a base is kept only
// when it is a string. Any error prints a message and exits with status 1, since no benchmark can
// run without the data.
const std::vector<Case>& cases() {
    static const std::vector<Case> loaded = [] {
        std::vector<Case> out;
        try {
            const auto data = tolvane::url::testing::load_json_file(TOLVANE_URL_CONFORMANCE_DIR
                                                                    "/urltestdata.json");
            for (const auto& c : data) {
                if (!c.is_object()) continue;
                Case item{c.at("input").get<std::string>(), std::nullopt};
                if (c.contains("base") && c.at("base").is_string()) item.base = c.at("base");
                out.push_back(std::move(item));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_url: %s\n", e.what());
            std::exit(1);
        }
        return out;
    }();
    return loaded;
}

// A case whose base fails to parse skips its input, as the URL constructor throws there. The
// `parsed` counter and `DoNotOptimize` keep the compiler from dropping the parses. Items are
// reported as iterations times the number of cases, skipped ones included: 10 iterations over 700
// cases report 7000 items.
void BM_UrlTestData(benchmark::State& state) {
    const std::vector<Case>& all = cases();
    std::size_t parsed = 0;
    for (auto _ : state) {
        for (const Case& c : all) {
            if (c.base) {
                const auto base = Url::parse(*c.base);
                if (!base) continue;
                auto url = Url::parse(c.input, &*base);
                parsed += url.has_value();
                benchmark::DoNotOptimize(url);
            } else {
                auto url = Url::parse(c.input);
                parsed += url.has_value();
                benchmark::DoNotOptimize(url);
            }
        }
    }
    benchmark::DoNotOptimize(parsed);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_UrlTestData);

// Times one long https URL, with path, query and fragment, parsed with no base; each iteration
// counts as one item.
void BM_OfficeDownloadUrl(benchmark::State& state) {
    const std::string input =
        "https://office.example.com/office/c0123456789abcdef0123456789abcdef/api/ledger/"
        "trade-books/files/2024-Q1.xlsx?download=1#top";
    for (auto _ : state) {
        auto url = Url::parse(input);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfficeDownloadUrl);

}  // namespace

BENCHMARK_MAIN();
