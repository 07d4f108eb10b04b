// The kernel's io_uring: the probe that says whether a ring can carry the loops' system calls
// (and, when not, why), and a ring with its provided buffers, for one loop to own. The loops do
// not use them yet: their tests and the benchmark's measuring stick do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <liburing.h>

#include "web/result.h"

namespace web {

// Everything the engine takes from the kernel: the opcodes it submits, the ring's setup flags and
// the behaviours that no opcode list shows. The probe names each one that is missing.
enum class UringNeed : uint8_t {
    OpenAt,
    Statx,
    Read,
    Send,
    SendMsg,
    Recv,
    Accept,
    Close,
    MultishotAccept,
    MultishotRecv,
    BufferRing,
    SingleIssuer,
    DeferTaskrun,
    DirectDescriptors,
    LinkedFiles,
    WorkerBound,
};
constexpr size_t uringNeedCount = static_cast<size_t>(UringNeed::WorkerBound) + 1;

std::string_view uringNeedName(UringNeed need);

class UringNeeds {
  public:
    static UringNeeds all();
    void add(UringNeed need) { bits_ |= bit(need); }
    bool has(UringNeed need) const { return (bits_ & bit(need)) != 0; }
    bool empty() const { return bits_ == 0; }
    // The needs of `wanted` that this set lacks.
    UringNeeds lacking(UringNeeds wanted) const;
    bool operator==(const UringNeeds &) const = default;

  private:
    static uint32_t bit(UringNeed need) { return uint32_t{1} << static_cast<unsigned>(need); }
    uint32_t bits_ = 0;
};

// Why the ring cannot be used. Disabled: the sysctl says 2. Restricted: the sysctl says 1 and
// io_uring_setup refuses this process (it is not in the sysctl's group). Refused: io_uring_setup
// fails with ENOSYS or EPERM otherwise (a kernel built without it, a seccomp filter, a sandbox).
// Unsupported: the ring is made but lacks what `missing` lists. Failed: any other errno of
// io_uring_setup (ENOMEM under a small locked-memory limit, EMFILE), which says nothing of the
// kernel.
struct UringUnavailable {
    enum class Reason : uint8_t { Disabled, Restricted, Refused, Unsupported, Failed };
    Reason reason;
    int error = 0;
    UringNeeds missing;
};

// One line for the start-up log: the reason, the errno's text and every missing need by name.
std::string describeUringUnavailable(const UringUnavailable &unavailable);

// The probe's view of the system, a seam so that its decisions are tested without a kernel.
// disabledSetting is the text of /proc/sys/kernel/io_uring_disabled (nullopt: the kernel has
// no such switch); makeRing makes a ring with the given setup flags and examines it, giving
// what it offers of UringNeed's opcodes and behaviours (the setup flags are the probe's to
// judge), or the errno of io_uring_setup.
struct UringSystem {
    std::optional<std::string> disabledSetting;
    std::function<Result<UringNeeds, int>(unsigned setupFlags)> makeRing;
};

UringSystem thisUringSystem();

// The setup flags of every loop's ring; the probe asks for them and the loops use them.
constexpr unsigned uringSetupFlags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;

// Runs once at start-up: what is missing, or nothing when the ring can carry the engine.
[[nodiscard]] Result<void, UringUnavailable> probeUring(const UringSystem &system);

// The shape of one loop's ring. A completion queue larger than the submission queue leaves room
// for the multishot receives and accepts that complete many times for one submission.
struct RingShape {
    unsigned submissionEntries = 256;
    unsigned completionEntries = 1024;
    unsigned setupFlags = uringSetupFlags;
    // Slots of the ring's own descriptor table (sparse); 0 registers none.
    unsigned directDescriptors = 0;
    // The most kernel worker threads the ring runs at once for steps that would wait (opens and
    // reads of files not in the cache), so that a cold disk costs a bounded number of threads per
    // loop; 0 leaves the kernel's own bound, which grows with the process's thread limit.
    unsigned blockingWorkers = 0;
};

class BufferRing;

// One loop's ring: made on the loop's own thread (SINGLE_ISSUER binds it to its first
// submitter), used only there, torn down with every provided-buffer ring it owns.
class Ring {
  public:
    [[nodiscard]] static Result<Ring, int> make(const RingShape &shape);
    Ring(Ring &&) noexcept;
    Ring &operator=(Ring &&) noexcept;
    ~Ring();

    // The next free submission entry, zeroed by the prep helper the caller applies; nullptr when
    // the submission queue is full, which the caller answers by entering the ring first.
    io_uring_sqe *nextSubmission();
    // Makes room for `count` entries in a row, handing what is prepared to the kernel first when
    // the queue lacks the room: the entries of one linked chain must go in one submission, since
    // the kernel ends a chain at the end of each. EINVAL when count exceeds the queue.
    [[nodiscard]] Result<void, int> reserve(unsigned count);
    // Everything prepared goes to the kernel, and, when waitFor > 0, the call returns once that
    // many completions are ready or the timeout has passed: one io_uring_enter. A signal or a
    // passed timeout are not failures; EBUSY says the completion queue must be drained first.
    [[nodiscard]] Result<void, int>
    submitAndWait(unsigned waitFor, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
    // Calls onCompletion for every completion ready now and frees their queue entries.
    template <class F> unsigned drainCompletions(F &&onCompletion);

    // A ring of `count` provided buffers of `size` bytes each under group `group`; count is a
    // power of two of at most 32768. The Ring owns it and keeps it until it is torn down.
    [[nodiscard]] Result<BufferRing *, int> provideBuffers(uint16_t group, unsigned count,
                                                           unsigned size);

    // The bound on the ring's workers for steps that would wait, as the kernel holds it.
    [[nodiscard]] Result<unsigned, int> blockingWorkers();

    io_uring *raw() { return ring_; }

  private:
    struct Parts;
    explicit Ring(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
    io_uring *ring_ = nullptr;
};

// A provided-buffer ring: the kernel picks a buffer for each receive that asks for the group and
// names it in the completion (IORING_CQE_F_BUFFER); the loop gives it back once read.
class BufferRing {
    struct Key {};
    friend class Ring;

  public:
    // Made by Ring::provideBuffers only, which the key enforces.
    BufferRing(Key, uint16_t group, unsigned count, unsigned size, void *memory, size_t mappedBytes,
               size_t entryBytes);
    BufferRing(const BufferRing &) = delete;
    BufferRing &operator=(const BufferRing &) = delete;
    ~BufferRing();

    uint16_t group() const { return group_; }
    // The buffer a completion's flags name, or nullopt when the completion carries none.
    static std::optional<uint16_t> bufferOf(uint32_t completionFlags);
    std::span<char> buffer(uint16_t id) const;
    // Hands a buffer back to the kernel; it is visible to the next receive at once.
    void recycle(uint16_t id);

  private:
    uint16_t group_;
    unsigned count_;
    unsigned size_;
    io_uring_buf_ring *entries_;
    char *buffers_;
    size_t mappedBytes_;
};

template <class F> unsigned Ring::drainCompletions(F &&onCompletion) {
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_cqe *completion = nullptr;
    io_uring_for_each_cqe(ring_, head, completion) {
        onCompletion(static_cast<const io_uring_cqe &>(*completion));
        ++seen;
    }
    io_uring_cq_advance(ring_, seen);
    return seen;
}

} // namespace web
