// Counts heap allocations made through the global operator new, so that each benchmark can show
// how many allocations one call costs; the benchmarks themselves live in the other files here.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

namespace bench {

namespace {
std::atomic<uint64_t> allocations{0};
}

uint64_t allocationCount() {
    return allocations.load(std::memory_order_relaxed);
}

void reportAllocations(benchmark::State &state, uint64_t since) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount() - since),
                                                  benchmark::Counter::kAvgIterations);
}

} // namespace bench

// The array and nothrow forms of the library forward to this one, so it sees every allocation
// that does not ask for extended alignment.
void *operator new(std::size_t size) {
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void *p) noexcept {
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
