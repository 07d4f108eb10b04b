// Precondition evaluation for a request shaped like a browser revalidation (If-Modified-Since
// among the usual fields) and for one that carries no precondition at all.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "web/conditional.h"

namespace bench {
// Defined in allocation_counter.cpp and declared by hand here, so a changed signature there has to
// be repeated here.
uint64_t allocationCount();
void reportAllocations(benchmark::State &state, uint64_t since);
} // namespace bench

namespace {

// The modification time the revalidation date names, so the answer is NotModified.
constexpr web::ModTime modified{784111777, 0};

// Fills the Request field by field instead of parsing a head, so no parser cost or parser
// behaviour enters these benchmarks.
web::Request browserRequest(bool isRevalidation) {
    web::Request request;
    request.method = "GET";
    request.target = "/static/css/site.css";
    request.path = "/static/css/site.css";
    request.host = "www.example.test";
    request.headers.add("User-Agent", "ExampleBrowser/5.0 (X11; Linux x86_64) Engine/20240101");
    request.headers.add("Accept", "text/css,*/*;q=0.1");
    request.headers.add("Accept-Language", "en-GB,en;q=0.7");
    request.headers.add("Accept-Encoding", "gzip, deflate, br");
    request.headers.add("Referer", "http://www.example.test/");
    request.headers.add("Connection", "keep-alive");
    request.headers.add("Cookie", "session=4f2a9c1e7b");
    // The two request shapes differ in this one field. It goes in before Cache-Control, so a
    // search of the fields in order meets it after seven others.
    if (isRevalidation) {
        request.headers.add("If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    request.headers.add("Cache-Control", "max-age=0");
    return request;
}

// The request is built once and stays const, so each iteration evaluates the same input. The flag
// picks which of the two request shapes is timed.
void BM_EvaluatePreconditions(benchmark::State &state, bool isRevalidation) {
    const web::Request request = browserRequest(isRevalidation);
    // Read after the request is built, because the strings and header fields made there would
    // otherwise be averaged into the allocs counter.
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        web::ConditionalDecision decision = web::evaluatePreconditions(request, modified);
        benchmark::DoNotOptimize(decision);
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_EvaluatePreconditions, ifModifiedSince, true);
BENCHMARK_CAPTURE(BM_EvaluatePreconditions, none, false);

// Calls the one check directly on the same request as the ifModifiedSince capture above, so the
// gap between the two timings shows what the rest of evaluatePreconditions adds.
void BM_CheckIfModifiedSince(benchmark::State &state) {
    const web::Request request = browserRequest(true);
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        web::Precondition result = web::checkIfModifiedSince(request, modified);
        benchmark::DoNotOptimize(result);
    }
    bench::reportAllocations(state, before);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CheckIfModifiedSince);

} // namespace
