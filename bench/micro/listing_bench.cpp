// Directory listing pages of 100 and 10,000 entries, a share of them with bytes that need path
// or HTML escaping; each run sorts shuffled entries afresh, as a directory read delivers them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "web/listing.h"

namespace bench {
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

std::vector<web::ListingEntry> makeEntries(size_t count) {
    std::vector<web::ListingEntry> entries;
    entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i);
        switch (i % 5) {
        case 0:
            entries.push_back({"photo_" + number + ".jpg", false});
            break;
        case 1:
            entries.push_back({"dir-" + number, true});
            break;
        case 2:
            entries.push_back({"notes & plans " + number + ".txt", false});
            break;
        case 3:
            entries.push_back({"<draft> \"" + number + "\" v2:final.html", false});
            break;
        default:
            entries.push_back({"r\xC3\xA9sum\xC3\xA9-" + number + ".pdf", false});
            break;
        }
    }
    std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
    return entries;
}

void BM_RenderListing(benchmark::State &state) {
    std::vector<web::ListingEntry> entries = makeEntries(static_cast<size_t>(state.range(0)));
    std::string out;
    // One untimed run sizes the output buffer, as a server's reused buffer would be after the
    // first listing.
    web::renderListing(entries, out);
    const size_t pageSize = out.size();
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        state.PauseTiming();
        // Shuffling moves the names, so restoring the disorder allocates nothing.
        std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
        out.clear();
        state.ResumeTiming();
        web::renderListing(entries, out);
        benchmark::DoNotOptimize(out.data());
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pageSize));
}
BENCHMARK(BM_RenderListing)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace
