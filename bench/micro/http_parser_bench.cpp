// Request head parsing over heads of typical, minimal and field-heavy shape, each parsed again
// and again from one buffer into one reused Request, as a keep-alive connection does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "web/http_parser.h"

namespace bench {
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

const std::string browserHead =
    "GET /static/css/site.css?v=3 HTTP/1.1\r\n"
    "Host: www.example.test\r\n"
    "User-Agent: ExampleBrowser/5.0 (X11; Linux x86_64) Engine/20240101\r\n"
    "Accept: text/css,*/*;q=0.1\r\n"
    "Accept-Language: en-GB,en;q=0.7,de;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Referer: http://www.example.test/docs/index.html\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f2a9c1e7b; theme=dark\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "\r\n";

const std::string minimalHead = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

std::string manyFieldsHead() {
    std::string head = "GET /data/report.csv HTTP/1.1\r\nHost: files.example.test\r\n";
    for (int i = 1; i < 30; ++i) {
        // Mixed case, so that every name has letters to canonicalise on the first pass.
        head +=
            "x-custom-FIELD-" + std::to_string(i) + ": value number " + std::to_string(i) + "\r\n";
    }
    return head + "\r\n";
}

void parseHead(benchmark::State &state, std::string buffer) {
    web::Request request;
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        web::HeadParse result = web::parseRequestHead(buffer, request, false);
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(request);
        if (result.status != web::HeadParse::Status::Complete) {
            state.SkipWithError("head did not parse");
            break;
        }
    }
    bench::reportAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["headBytes"] = static_cast<double>(buffer.size());
}

void BM_ParseHeadBrowser(benchmark::State &state) {
    parseHead(state, browserHead);
}
BENCHMARK(BM_ParseHeadBrowser);

void BM_ParseHeadMinimal(benchmark::State &state) {
    parseHead(state, minimalHead);
}
BENCHMARK(BM_ParseHeadMinimal);

void BM_ParseHeadThirtyFields(benchmark::State &state) {
    parseHead(state, manyFieldsHead());
}
BENCHMARK(BM_ParseHeadThirtyFields);

// The browser head with its last bytes not yet read: the search that ends in NeedMore.
void BM_ParseHeadIncomplete(benchmark::State &state) {
    std::string buffer = browserHead.substr(0, browserHead.size() - 2);
    web::Request request;
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        web::HeadParse result = web::parseRequestHead(buffer, request, false);
        benchmark::DoNotOptimize(result);
    }
    bench::reportAllocations(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_ParseHeadIncomplete);

} // namespace
