// Range values parsed against a file size, and the multipart layout for a ten-range answer; the
// parts are computed only, as the file server does before it sends anything.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "web/ranges.h"

namespace bench {
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

constexpr int64_t fileSize = 10 * 1024 * 1024;

void BM_ParseRange(benchmark::State &state, std::string_view value) {
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        std::string_view input = value;
        benchmark::DoNotOptimize(input);
        web::RangePlan plan = web::parseRange(input, fileSize);
        benchmark::DoNotOptimize(plan);
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK_CAPTURE(BM_ParseRange, single, std::string_view("bytes=0-1023"));
BENCHMARK_CAPTURE(BM_ParseRange, suffix, std::string_view("bytes=-500"));
BENCHMARK_CAPTURE(BM_ParseRange, tenRanges,
                  std::string_view("bytes=0-99, 200-299, 400-499, 600-699, 800-899, 1000-1099, "
                                   "1200-1299, 1400-1499, 1600-1699, 1800-"));

void BM_MultipartBody(benchmark::State &state) {
    web::RangeList ranges;
    for (int64_t i = 0; i < 10; ++i) {
        ranges.push_back({i * 200, 100});
    }
    // The length of a boundary from makeBoundary, without a system call per run.
    const std::string boundary(60, 'a');
    constexpr std::string_view type = "text/html; charset=utf-8";
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(web::multipartLength(ranges, fileSize, type, boundary));
        web::MultipartBody body(-1, ranges, fileSize, type, boundary);
        for (auto piece = body.next(); !piece.isEnd(); piece = body.next()) {
            benchmark::DoNotOptimize(piece);
        }
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MultipartBody);

} // namespace
