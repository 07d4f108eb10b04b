/*
 * Finds out whether the kernel's io_uring offers everything UringNeed lists, and wraps a ring
 * together with its provided buffers. probeUring weighs the sysctl's text, then has makeRing build
 * short-lived rings, on which examine tries real operations; what stays missing becomes a
 * UringUnavailable for describeUringUnavailable to put into words. A Ring keeps its io_uring and
 * its BufferRings in Parts on the heap, so moving a Ring does not move them. In use, entries are
 * taken with nextSubmission, handed over with submitAndWait and answered through drainCompletions;
 * a buffer named by a completion goes back with recycle. liburing's negative error codes come out
 * as positive errno values.
 */
#include "web/uring.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "web/text.h"
#include "web/unique_fd.h"

namespace web {

namespace {

// Indexed by the value of UringNeed, so the order must follow the enumerators. A string left out
// would still compile: the names after it would shift and the last would be empty.
constexpr std::array<std::string_view, uringNeedCount> needNames = {
    "OPENAT",
    "STATX",
    "READ",
    "SEND",
    "SENDMSG",
    "RECV",
    "ACCEPT",
    "CLOSE",
    "multishot accept",
    "multishot receive",
    "provided buffer rings",
    "IORING_SETUP_SINGLE_ISSUER",
    "IORING_SETUP_DEFER_TASKRUN",
    "direct descriptors",
    "linked file steps (IORING_FEAT_LINKED_FILE)",
    "a bound on its workers (IORING_REGISTER_IOWQ_MAX_WORKERS)",
};

// The needs that the kernel's opcode list can answer. The other needs are settled by a feature
// bit, by a trial in examine or by the setup flags in probeUring.
constexpr std::array<std::pair<UringNeed, uint8_t>, 8> needOpcodes = {{
    {UringNeed::OpenAt, IORING_OP_OPENAT},
    {UringNeed::Statx, IORING_OP_STATX},
    {UringNeed::Read, IORING_OP_READ},
    {UringNeed::Send, IORING_OP_SEND},
    {UringNeed::SendMsg, IORING_OP_SENDMSG},
    {UringNeed::Recv, IORING_OP_RECV},
    {UringNeed::Accept, IORING_OP_ACCEPT},
    {UringNeed::Close, IORING_OP_CLOSE},
}};

// The examination waits only for completions that are certain to come at once (the data and the
// connection are queued before the operation is submitted); the bound keeps a kernel that never
// answers from holding the start-up.
constexpr std::chrono::seconds examinationWait{1};

// EPERM alone is ambiguous, so the sysctl decides: with the setting at 1 it is read as the group
// restriction, otherwise as a refusal. ENOMEM, for example, falls through to Failed.
UringUnavailable unavailableFor(int error, bool restricted) {
    using Reason = UringUnavailable::Reason;
    if (error == EPERM) {
        return {restricted ? Reason::Restricted : Reason::Refused, error, {}};
    }
    if (error == ENOSYS) {
        return {Reason::Refused, error, {}};
    }
    return {Reason::Failed, error, {}};
}

// The value of the sysctl, or nullopt when its text is not a number.
std::optional<int> settingValue(std::string_view text) {
    // The sysctl's text ends in a newline, which from_chars would leave unread; "1\n" has to
    // become "1" to pass the end check below.
    text = trimmed(text, whiteSpace);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: "2x" parses as 2 without an error but stops before the end, and
    // empty text gives an error.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct Completion {
    int res;
    uint32_t flags;
};

// Submits what is prepared and gives the completion of `userData`, or nullopt when none came.
std::optional<Completion> completionOf(Ring &ring, uint64_t userData) {
    // A timeout counts as success here, so a request that was never answered shows up below as
    // `found` still being empty.
    if (!ring.submitAndWait(1, examinationWait)) {
        return std::nullopt;
    }
    std::optional<Completion> found;
    // Draining frees every ready entry, those of other requests too. Each trial therefore uses its
    // own user_data, and a late completion of an earlier trial is passed over.
    ring.drainCompletions([&](const io_uring_cqe &completion) {
        if (completion.user_data == userData && !found) {
            found = Completion{completion.res, completion.flags};
        }
    });
    return found;
}

// Sends one byte through a socket pair before the receive is submitted, so its completion is due
// at once. The result must show one byte, a buffer picked from the group, and the request still
// armed.
bool offersMultishotRecv(Ring &ring, BufferRing &buffers) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
        return false;
    }
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    if (::write(writer.get(), "x", 1) != 1) {
        return false;
    }
    io_uring_sqe *sqe = ring.nextSubmission();
    // No address and a length of 0: the kernel takes both from the buffer it selects.
    io_uring_prep_recv_multishot(sqe, reader.get(), nullptr, 0, 0);
    // Set after the prep helper, which clears the entry's flags; set before it, the buffer
    // selection would be lost.
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = buffers.group();
    sqe->user_data = 1;
    auto completion = completionOf(ring, 1);
    if (!completion) {
        return false;
    }
    // A kernel without multishot receive refuses the flag with EINVAL and ends the request.
    return completion->res == 1 && (completion->flags & IORING_CQE_F_MORE) != 0 &&
           (completion->flags & IORING_CQE_F_BUFFER) != 0;
}

// Connects a client to a listener in this process before submitting the accept, so that a
// connection is already waiting. AF_UNIX needs neither a network nor a port.
bool offersMultishotAccept(Ring &ring) {
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof(sa_family_t); // the kernel picks a free abstract name
    if (!listener || !client ||
        ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listener.get(), 1) != 0) {
        return false;
    }
    // getsockname reads the buffer's size from `length` and writes back the name's. connect needs
    // that exact value, since an abstract name is delimited by its length and not by a null byte.
    length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), length) != 0) {
        return false;
    }
    io_uring_sqe *sqe = ring.nextSubmission();
    io_uring_prep_multishot_accept(sqe, listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    sqe->user_data = 2;
    auto completion = completionOf(ring, 2);
    if (!completion || completion->res < 0) {
        return false;
    }
    // Owned before the flags are judged, so the accepted descriptor is closed whether or not the
    // accept stayed armed.
    UniqueFd accepted(completion->res);
    return (completion->flags & IORING_CQE_F_MORE) != 0;
}

// An open into a slot of the ring's own table, linked to the close of that slot: the pattern of
// the file steps, which also needs the table itself.
bool offersDirectDescriptors(Ring &ring) {
    if (io_uring_register_files_sparse(ring.raw(), 1) != 0) {
        return false;
    }
    io_uring_sqe *open = ring.nextSubmission();
    io_uring_prep_openat_direct(open, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0, 0);
    // The link holds the close back until the open has succeeded. If the open fails, the close is
    // cancelled with an error, and fewer than two successes are counted below.
    open->flags |= IOSQE_IO_LINK;
    open->user_data = 3;
    io_uring_sqe *close = ring.nextSubmission();
    io_uring_prep_close_direct(close, 0);
    close->user_data = 4;
    if (!ring.submitAndWait(2, examinationWait)) {
        return false;
    }
    // An open into a chosen slot gives 0, not a descriptor number, so 0 means success for both
    // steps.
    int succeeded = 0;
    ring.drainCompletions([&](const io_uring_cqe &completion) {
        succeeded +=
            (completion.user_data == 3 || completion.user_data == 4) && completion.res == 0;
    });
    return succeeded == 2;
}

// Starts from an empty set and adds only what was shown to work. When the kernel gives no probe,
// the opcode needs therefore count as missing.
UringNeeds examine(Ring &ring) {
    UringNeeds offered;
    if (io_uring_probe *probe = io_uring_get_probe_ring(ring.raw())) {
        for (auto [need, opcode] : needOpcodes) {
            if (io_uring_opcode_supported(probe, opcode)) {
                offered.add(need);
            }
        }
        io_uring_free_probe(probe);
    }
    if ((ring.raw()->features & IORING_FEAT_LINKED_FILE) != 0) {
        offered.add(UringNeed::LinkedFiles);
    }
    // Two buffers of 64 bytes in group 0 are enough for the one-byte receive. Without a buffer
    // ring the multishot receive cannot be tried, so both needs are then reported missing.
    if (auto buffers = ring.provideBuffers(0, 2, 64)) {
        offered.add(UringNeed::BufferRing);
        if (offersMultishotRecv(ring, **buffers)) {
            offered.add(UringNeed::MultishotRecv);
        }
    }
    if (offersMultishotAccept(ring)) {
        offered.add(UringNeed::MultishotAccept);
    }
    if (offersDirectDescriptors(ring)) {
        offered.add(UringNeed::DirectDescriptors);
    }
    if (ring.blockingWorkers()) {
        offered.add(UringNeed::WorkerBound);
    }
    return offered;
}

Result<UringNeeds, int> makeAndExamine(unsigned setupFlags) {
    // directDescriptors stays 0 because offersDirectDescriptors registers a table of its own, and
    // a ring holds only one at a time. The optional steps of Ring::make are thus skipped, and an
    // error here comes from the ring's setup itself.
    auto ring = Ring::make({.submissionEntries = 8,
                            .completionEntries = 16,
                            .setupFlags = setupFlags,
                            .directDescriptors = 0});
    if (!ring) {
        return unexpected(ring.error());
    }
    return examine(*ring);
}

} // namespace

std::string_view uringNeedName(UringNeed need) {
    return needNames[static_cast<size_t>(need)];
}

// Relies on the enumerators running from 0 without gaps; a new one placed after WorkerBound would
// be left out until uringNeedCount follows it.
UringNeeds UringNeeds::all() {
    UringNeeds needs;
    for (size_t i = 0; i < uringNeedCount; ++i) {
        needs.add(static_cast<UringNeed>(i));
    }
    return needs;
}

UringNeeds UringNeeds::lacking(UringNeeds wanted) const {
    UringNeeds missing;
    // Keeps the wanted bits that are not set here: wanted 0111 against 0101 gives 0010.
    missing.bits_ = wanted.bits_ & ~bits_;
    return missing;
}

// Disabled and Unsupported return their line directly, as they carry no errno. The other reasons
// leave the switch and get the errno's text appended.
std::string describeUringUnavailable(const UringUnavailable &unavailable) {
    using Reason = UringUnavailable::Reason;
    std::string line;
    switch (unavailable.reason) {
    case Reason::Disabled:
        return "io_uring is disabled (/proc/sys/kernel/io_uring_disabled is 2)";
    case Reason::Restricted:
        line = "io_uring is restricted to the group /proc/sys/kernel/io_uring_group names, "
               "which this process is not in";
        break;
    case Reason::Refused:
        line = "io_uring_setup is refused (a sandbox, a seccomp filter or a kernel without it)";
        break;
    case Reason::Failed:
        line = "io_uring_setup fails";
        break;
    case Reason::Unsupported:
        line = "the kernel's io_uring lacks ";
        for (size_t i = 0, named = 0; i < uringNeedCount; ++i) {
            auto need = static_cast<UringNeed>(i);
            if (unavailable.missing.has(need)) {
                // `named` counts the needs written so far, so the separator goes before each one
                // but the first.
                line += named++ == 0 ? "" : ", ";
                line += uringNeedName(need);
            }
        }
        return line;
    }
    line += ": ";
    line += lowerErrorText(unavailable.error);
    return line;
}

UringSystem thisUringSystem() {
    UringSystem system;
    std::ifstream setting("/proc/sys/kernel/io_uring_disabled");
    // If the file cannot be opened, disabledSetting stays empty, which probeUring treats as no
    // restriction.
    if (setting) {
        system.disabledSetting.emplace(std::istreambuf_iterator<char>(setting),
                                       std::istreambuf_iterator<char>());
    }
    system.makeRing = makeAndExamine;
    return system;
}

Result<void, UringUnavailable> probeUring(const UringSystem &system) {
    std::optional<int> setting;
    if (system.disabledSetting) {
        setting = settingValue(*system.disabledSetting);
    }
    // An empty optional equals neither 1 nor 2, so a missing or unreadable setting does not stop
    // the probe; making the ring then decides.
    if (setting == 2) {
        return unexpected(UringUnavailable{UringUnavailable::Reason::Disabled, 0, {}});
    }
    bool restricted = setting == 1;
    UringNeeds offered;
    auto full = system.makeRing(uringSetupFlags);
    // makeRing does not report the setup flags. That the kernel accepted a ring with both of them
    // is the proof that it knows both.
    if (full) {
        offered = *full;
        offered.add(UringNeed::SingleIssuer);
        offered.add(UringNeed::DeferTaskrun);
    } else if (full.error() == EINVAL) {
        // An older kernel refuses flags it does not know; a plain ring tells whether io_uring is
        // there at all, and what else it lacks.
        auto plain = system.makeRing(0);
        if (!plain) {
            return unexpected(unavailableFor(plain.error(), restricted));
        }
        offered = *plain;
        // Tells which of the two flags was refused. DeferTaskrun gets no trial of its own, because
        // the kernel accepts that flag only together with SINGLE_ISSUER, the combination that has
        // just failed.
        if (system.makeRing(IORING_SETUP_SINGLE_ISSUER)) {
            offered.add(UringNeed::SingleIssuer);
        }
    } else {
        return unexpected(unavailableFor(full.error(), restricted));
    }
    UringNeeds missing = offered.lacking(UringNeeds::all());
    if (!missing.empty()) {
        return unexpected(UringUnavailable{UringUnavailable::Reason::Unsupported, 0, missing});
    }
    return {};
}

// ---------------------------------------------------------------------------------------------

// The ring goes first: the kernel keeps the pages of a registered buffer ring pinned until its
// own teardown, so unmapping them afterwards is safe, and no buffer group needs unregistering.
struct Ring::Parts {
    io_uring ring{};
    // Set once the setup has succeeded; until then there is no ring for io_uring_queue_exit to
    // tear down.
    bool made = false;
    std::vector<std::unique_ptr<BufferRing>> bufferRings;
    ~Parts() {
        if (made) {
            io_uring_queue_exit(&ring);
        }
        bufferRings.clear();
    }
};

// ring_ is read through parts_, which works because parts_ is declared first in the class and so
// is initialised first.
Ring::Ring(std::unique_ptr<Parts> parts) : parts_(std::move(parts)), ring_(&parts_->ring) {}
// The source is left with a null ring_, so it may only be destroyed or assigned to afterwards.
Ring::Ring(Ring &&other) noexcept
    : parts_(std::move(other.parts_)), ring_(std::exchange(other.ring_, nullptr)) {}
Ring &Ring::operator=(Ring &&other) noexcept {
    // Tears down the ring held until now, with its buffer rings; pointers that provideBuffers gave
    // out for it end here.
    parts_ = std::move(other.parts_);
    ring_ = std::exchange(other.ring_, nullptr);
    return *this;
}
// Defined here because Parts is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
Ring::~Ring() = default;

Result<Ring, int> Ring::make(const RingShape &shape) {
    auto parts = std::make_unique<Parts>();
    io_uring_params params{};
    // Without CQSIZE the kernel ignores cq_entries and picks the completion queue's size itself.
    params.flags = shape.setupFlags | IORING_SETUP_CQSIZE;
    params.cq_entries = shape.completionEntries;
    int made = io_uring_queue_init_params(shape.submissionEntries, &parts->ring, &params);
    if (made < 0) {
        return unexpected(-made);
    }
    parts->made = true;
    // From here on the Ring owns the parts, so an early return below also tears the kernel's ring
    // down.
    Ring ring(std::move(parts));
    if (shape.directDescriptors > 0) {
        int registered = io_uring_register_files_sparse(ring.ring_, shape.directDescriptors);
        if (registered < 0) {
            return unexpected(-registered);
        }
    }
    if (shape.blockingWorkers > 0) {
        // Bounded first, then unbounded: 0 keeps the kernel's bound for steps on sockets.
        std::array<unsigned, 2> bounds = {shape.blockingWorkers, 0};
        int bounded = io_uring_register_iowq_max_workers(ring.ring_, bounds.data());
        if (bounded < 0) {
            return unexpected(-bounded);
        }
    }
    return ring;
}

io_uring_sqe *Ring::nextSubmission() {
    return io_uring_get_sqe(ring_);
}

Result<void, int> Ring::reserve(unsigned count) {
    if (io_uring_sq_space_left(ring_) >= count) {
        return {};
    }
    // Checked before anything is submitted, so a request that could never fit leaves the prepared
    // entries untouched. With 8 entries, 6 of them prepared, reserve(3) submits the 6, while
    // reserve(9) gives EINVAL.
    if (count > ring_->sq.ring_entries) {
        return unexpected(EINVAL);
    }
    int submitted = io_uring_submit(ring_);
    if (submitted < 0) {
        return unexpected(-submitted);
    }
    // The kernel may take fewer entries than were prepared, so the room is measured again instead
    // of assumed.
    if (io_uring_sq_space_left(ring_) < count) {
        return unexpected(EBUSY);
    }
    return {};
}

Result<unsigned, int> Ring::blockingWorkers() {
    // Zeros change nothing and have the kernel write back the bounds it holds.
    std::array<unsigned, 2> bounds = {0, 0};
    int asked = io_uring_register_iowq_max_workers(ring_, bounds.data());
    if (asked < 0) {
        return unexpected(-asked);
    }
    // The first value is the bound for steps that would block, the one Ring::make sets from
    // blockingWorkers; the second, for unbounded work, is not reported.
    return bounds[0];
}

Result<void, int> Ring::submitAndWait(unsigned waitFor,
                                      std::optional<std::chrono::nanoseconds> timeout) {
    int entered = 0;
    if (waitFor == 0) {
        entered = io_uring_submit(ring_);
    } else if (!timeout) {
        entered = io_uring_submit_and_wait(ring_, waitFor);
    } else {
        // Whole seconds and the remainder go into separate fields: 1.5 s becomes tv_sec 1 and
        // tv_nsec 500000000.
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
        __kernel_timespec wait{.tv_sec = seconds.count(), .tv_nsec = (*timeout - seconds).count()};
        io_uring_cqe *first = nullptr;
        entered = io_uring_submit_and_wait_timeout(ring_, &first, waitFor, &wait, nullptr);
    }
    // Success does not promise that waitFor completions are ready, since an interrupted or expired
    // wait ends here too. Callers have to look at what drainCompletions gives them.
    if (entered < 0 && entered != -EINTR && entered != -ETIME) {
        return unexpected(-entered);
    }
    return {};
}

Result<BufferRing *, int> Ring::provideBuffers(uint16_t group, unsigned count, unsigned size) {
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 48 & 47 is 32.
    // Zero would pass that test, so it is refused separately.
    if (count == 0 || count > 32768 || (count & (count - 1)) != 0) {
        return unexpected(EINVAL);
    }
    // The entries come first, page-aligned as the kernel requires, the buffers after them.
    size_t entryBytes = count * sizeof(io_uring_buf);
    size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages so that the buffers begin on a page of their own. With 4096-byte
    // pages, 2 entries of 16 bytes take 32 bytes and become 4096; two 64-byte buffers then make a
    // mapping of 4224.
    entryBytes = (entryBytes + page - 1) / page * page;
    size_t mapped = entryBytes + size_t{count} * size;
    void *memory =
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return unexpected(errno);
    }
    auto *entries = static_cast<io_uring_buf_ring *>(memory);
    io_uring_buf_ring_init(entries);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uintptr_t>(entries);
    registration.ring_entries = count;
    registration.bgid = group;
    int registered = io_uring_register_buf_ring(ring_, &registration, 0);
    // No BufferRing owns the mapping yet, so it has to be released by hand on this path.
    if (registered < 0) {
        ::munmap(memory, mapped);
        return unexpected(-registered);
    }
    // Each BufferRing is held through a pointer, so the address returned to the caller stays valid
    // when the vector grows.
    auto &added = parts_->bufferRings.emplace_back(std::make_unique<BufferRing>(
        BufferRing::Key{}, group, count, size, memory, mapped, entryBytes));
    // The last argument is the distance from the tail, which does not move during the loop;
    // without it every buffer would land in the same entry.
    for (unsigned id = 0; id < count; ++id) {
        io_uring_buf_ring_add(entries, added->buffer(static_cast<uint16_t>(id)).data(), size,
                              static_cast<uint16_t>(id), io_uring_buf_ring_mask(count),
                              static_cast<int>(id));
    }
    // The kernel sees none of the entries until the tail moves, and this publishes all of them
    // together.
    io_uring_buf_ring_advance(entries, static_cast<int>(count));
    return added.get();
}

// ---------------------------------------------------------------------------------------------

BufferRing::BufferRing(Key, uint16_t group, unsigned count, unsigned size, void *memory,
                       size_t mappedBytes, size_t entryBytes)
    : group_(group), count_(count), size_(size), entries_(static_cast<io_uring_buf_ring *>(memory)),
      buffers_(static_cast<char *>(memory) + entryBytes), mappedBytes_(mappedBytes) {}

// Entries and buffers share one mapping that starts at entries_, so a single call releases both.
BufferRing::~BufferRing() {
    ::munmap(entries_, mappedBytes_);
}

std::optional<uint16_t> BufferRing::bufferOf(uint32_t completionFlags) {
    if ((completionFlags & IORING_CQE_F_BUFFER) == 0) {
        return std::nullopt;
    }
    // The id sits in the upper 16 bits, above the flag bits: 0x00030001 names buffer 3.
    return static_cast<uint16_t>(completionFlags >> IORING_CQE_BUFFER_SHIFT);
}

// Buffer 3 of 64 bytes covers bytes 192 to 255. The id is not checked against count_, so it must
// be one that a completion named or that lies below the count.
std::span<char> BufferRing::buffer(uint16_t id) const {
    return {buffers_ + size_t{id} * size_, size_};
}

// Call it once for each buffer received, and only when its bytes are no longer needed: the kernel
// may overwrite them from then on. It writes to shared memory and makes no system call.
void BufferRing::recycle(uint16_t id) {
    io_uring_buf_ring_add(entries_, buffer(id).data(), size_, id, io_uring_buf_ring_mask(count_),
                          0);
    io_uring_buf_ring_advance(entries_, 1);
}

} // namespace web
