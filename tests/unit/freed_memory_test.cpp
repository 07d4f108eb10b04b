// In this test program, memory handed to operator delete is zeroed and kept from the allocator
// for the next frees, so that a read of an object after its free finds zeros instead of its
// fields, in a release build too: a use after free then fails there as it would under a
// sanitizer. Sanitized builds keep their own bookkeeping, which this would hide.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if !TRIHTTPD_SANITIZED
namespace {

constexpr size_t keptBlocks = 256;

// Trivially destructible, so that frees during the program's exit still find it.
struct Quarantine {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    void *blocks[keptBlocks] = {};
    size_t next = 0;
};
constinit Quarantine quarantine;

void keepAside(void *block) {
    if (block == nullptr) {
        return;
    }
    std::memset(block, 0, malloc_usable_size(block));
    while (quarantine.busy.test_and_set(std::memory_order_acquire)) {
    }
    void *oldest = quarantine.blocks[quarantine.next];
    quarantine.blocks[quarantine.next] = block;
    quarantine.next = (quarantine.next + 1) % keptBlocks;
    quarantine.busy.clear(std::memory_order_release);
    std::free(oldest);
}

} // namespace

void operator delete(void *block) noexcept {
    keepAside(block);
}
void operator delete(void *block, std::size_t) noexcept {
    keepAside(block);
}
void operator delete[](void *block) noexcept {
    keepAside(block);
}
void operator delete[](void *block, std::size_t) noexcept {
    keepAside(block);
}
#endif

namespace {

TEST(FreedMemoryTest, ObjectReadAfterItsFreeHoldsZeros) {
    if (TRIHTTPD_SANITIZED) {
        GTEST_SKIP() << "the sanitizer sees a read after a free itself";
    }
    auto *object = new uint64_t(0x5ca1ab1e);
    volatile uint64_t *stale = object;
    delete object;
    EXPECT_EQ(*stale, 0u);
}

} // namespace
