// HTTP dates: writing the fixed form into a stack buffer, as the Date and Last-Modified fields
// are written, and reading each of the three forms a request may send.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "web/http_date.h"

namespace bench {
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

void BM_FormatHttpDate(benchmark::State &state) {
    std::array<char, web::httpDateLength> buffer;
    int64_t seconds = 1700000000;
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        // A new second each time, so no step can be folded across iterations.
        web::formatHttpDate(seconds++, buffer.data());
        benchmark::DoNotOptimize(buffer);
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FormatHttpDate);

void BM_ParseHttpDate(benchmark::State &state, std::string_view value) {
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        std::string_view input = value;
        benchmark::DoNotOptimize(input);
        std::optional<int64_t> seconds = web::parseHttpDate(input);
        benchmark::DoNotOptimize(seconds);
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_ParseHttpDate, fixed, std::string_view("Sun, 06 Nov 1994 08:49:37 GMT"));
BENCHMARK_CAPTURE(BM_ParseHttpDate, rfc850, std::string_view("Sunday, 06-Nov-94 08:49:37 GMT"));
BENCHMARK_CAPTURE(BM_ParseHttpDate, asctime, std::string_view("Sun Nov  6 08:49:37 1994"));
// Matches no form, so all three are tried.
BENCHMARK_CAPTURE(BM_ParseHttpDate, invalid, std::string_view("Sat, 32 Nov 1994 08:49:37 UTC"));

} // namespace
