// Content type lookup by extension (exact hit, hit after lower-casing, miss) and sniffing the
// first 512 bytes of a file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/mime.h"
#include "web/sniff.h"

namespace bench {
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

void BM_ContentTypeByExtension(benchmark::State &state, std::string_view extension) {
    // The first call loads the table from the host type files; that is start-up cost.
    benchmark::DoNotOptimize(web::contentTypeByExtension(".html"));
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        std::string_view input = extension;
        benchmark::DoNotOptimize(input);
        std::string_view type = web::contentTypeByExtension(input);
        benchmark::DoNotOptimize(type);
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_ContentTypeByExtension, html, std::string_view(".html"));
BENCHMARK_CAPTURE(BM_ContentTypeByExtension, upperJpg, std::string_view(".JPG"));
BENCHMARK_CAPTURE(BM_ContentTypeByExtension, unknown, std::string_view(".unknownext"));

std::vector<unsigned char> repeatedText(std::string_view text) {
    std::vector<unsigned char> bytes;
    while (bytes.size() < web::sniffLength) {
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    bytes.resize(web::sniffLength);
    return bytes;
}

void BM_SniffContentType(benchmark::State &state, std::string_view text) {
    const std::vector<unsigned char> data = repeatedText(text);
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        std::string_view type = web::sniffContentType(data);
        benchmark::DoNotOptimize(type);
    }
    bench::reportAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
// Plain text passes every signature and is then read to the end for binary bytes.
BENCHMARK_CAPTURE(BM_SniffContentType, plainText,
                  std::string_view("The quick brown fox jumps over the lazy dog.\n"));
BENCHMARK_CAPTURE(BM_SniffContentType, html,
                  std::string_view("  <!DOCTYPE html><html><head><title>x</title></head>\n"));

} // namespace
