// Requests per second served from the embedded table (decompressing each time, as in operation).
#include <benchmark/benchmark.h>

#include "page_server.hpp"
#include "tolvane/context/generated.hpp"

namespace {

// Times one full request per iteration through serve_page, so each measurement includes
// decompressing the stored file, building headers and, for the page, the policy.
void serve(benchmark::State& state, const char* target) {
    // Built once outside the loop, so only the serving is timed and not the table construction.
    auto table = tolvane::context::generated::page_file_table();
    auto policy = tolvane::context::generated::configuration().security;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto response = tolvane::shell::serve_page(table, policy, target);
        // The summed body sizes feed SetBytesProcessed, so the report shows throughput as well as
        // requests per second.
        bytes += response.body.size();
        benchmark::DoNotOptimize(response);
    }
    // One item per iteration, so items per second equals requests per second.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The HTML page also gets the policy header. The image is a binary file that gets no policy, so
// the two costs can be compared.
BENCHMARK_CAPTURE(serve, index_html, "/index.html");
BENCHMARK_CAPTURE(serve, shore_webp, "/shore.webp");

}  // namespace

BENCHMARK_MAIN();
