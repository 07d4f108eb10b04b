// Path cleaning as the router meets it: a path that is already clean (the common case, checked
// without building anything) and paths with slashes, dot and dot-dot elements to remove.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "web/url.h"

namespace bench {
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

constexpr std::string_view cleanInput = "/static/css/components/site.css";
// Without its empty, dot and dot-dot elements this is exactly cleanInput: 43 characters shrink to
// 31, so the clean and dirty runs end at the same path.
constexpr std::string_view dirtyInput = "/static//css/./old/../components/./site.css";
// Reduces to "/b". Its 7 characters fit the inline buffer of the common std::string
// implementations, which the 31 of cleanInput do not.
constexpr std::string_view shortInput = "/a/../b";

// Shared loop of the benchmarks below. Whatever run returns is dropped, so each callable must pass
// its own result to DoNotOptimize or the work could be optimised away.
template <typename Run> void runPath(benchmark::State &state, std::string_view path, Run run) {
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        run(path);
    }
    bench::reportAllocations(state, before);
    // Counts input bytes, not the cleaned length: 43 per iteration for dirtyInput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * path.size()));
}

void BM_CleanPath(benchmark::State &state, std::string_view path) {
    runPath(state, path, [](std::string_view p) {
        std::string cleaned = web::cleanPath(p);
        benchmark::DoNotOptimize(cleaned);
    });
}
BENCHMARK_CAPTURE(BM_CleanPath, clean, cleanInput);
BENCHMARK_CAPTURE(BM_CleanPath, dirty, dirtyInput);
BENCHMARK_CAPTURE(BM_CleanPath, short, shortInput);

void BM_CleanPathInPlace(benchmark::State &state, std::string_view path) {
    std::string buffer;
    // Reserved before runPath takes its count, so this allocation is left out and the assign in
    // each iteration fits the capacity already there.
    buffer.reserve(path.size());
    runPath(state, path, [&buffer](std::string_view p) {
        // Cleaning overwrites the buffer, so the path is copied in afresh; without this, every
        // iteration after the first would get an already cleaned path. The copy is part of the
        // measured time.
        buffer.assign(p);
        web::cleanPathInPlace(buffer);
        benchmark::DoNotOptimize(buffer);
    });
}
BENCHMARK_CAPTURE(BM_CleanPathInPlace, clean, cleanInput);
BENCHMARK_CAPTURE(BM_CleanPathInPlace, dirty, dirtyInput);

void BM_CleanRequestPath(benchmark::State &state, std::string_view path) {
    runPath(state, path, [](std::string_view p) {
        std::string cleaned = web::cleanRequestPath(p);
        benchmark::DoNotOptimize(cleaned);
    });
}
BENCHMARK_CAPTURE(BM_CleanRequestPath, clean, cleanInput);
BENCHMARK_CAPTURE(BM_CleanRequestPath, dirty, dirtyInput);
// Ends in a dot element and a slash, whereas the other two inputs end in a file name.
BENCHMARK_CAPTURE(BM_CleanRequestPath, trailingSlash, std::string_view("/docs/guide/./"));

void BM_IsCleanRequestPath(benchmark::State &state, std::string_view path) {
    runPath(state, path, [](std::string_view p) {
        bool isClean = web::isCleanRequestPath(p);
        benchmark::DoNotOptimize(isClean);
    });
}
BENCHMARK_CAPTURE(BM_IsCleanRequestPath, clean, cleanInput);
BENCHMARK_CAPTURE(BM_IsCleanRequestPath, dirty, dirtyInput);

} // namespace
