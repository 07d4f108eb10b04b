#include "web/uring.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "web/text.h"
#include "web/unique_fd.h"

namespace web {
namespace {

using Reason = UringUnavailable::Reason;

UringNeeds allBut(std::initializer_list<UringNeed> lacking) {
    UringNeeds needs;
    for (size_t i = 0; i < uringNeedCount; ++i) {
        auto need = static_cast<UringNeed>(i);
        if (std::find(lacking.begin(), lacking.end(), need) == lacking.end()) {
            needs.add(need);
        }
    }
    return needs;
}

UringNeeds only(std::initializer_list<UringNeed> listed) {
    UringNeeds needs;
    for (auto need : listed) {
        needs.add(need);
    }
    return needs;
}

// What the kernel's examination offers: everything that is not a setup flag, which the probe
// judges from the setups that succeed.
const UringNeeds examined = allBut({UringNeed::SingleIssuer, UringNeed::DeferTaskrun});

constexpr unsigned fullFlags = uringSetupFlags;
constexpr unsigned singleFlag = IORING_SETUP_SINGLE_ISSUER;

struct ProbeCase {
    const char *description;
    std::optional<std::string> setting;
    // Setup flags → errno of io_uring_setup (0: made, offering `offered`).
    std::map<unsigned, int> setups;
    UringNeeds offered;
    std::optional<Reason> reason; // nullopt: the engine can run
    int error = 0;
    UringNeeds missing{};
};

TEST(UringProbe, DecidesFromTheSettingTheSetupsAndTheOffer) {
    const std::vector<ProbeCase> cases = {
        {"a kernel without the switch, everything offered",
         std::nullopt,
         {{fullFlags, 0}},
         examined,
         std::nullopt},
        {"switch 0", "0\n", {{fullFlags, 0}}, examined, std::nullopt},
        {"switch 1 and this process in the group", "1\n", {{fullFlags, 0}}, examined, std::nullopt},
        {"an unreadable switch leaves the decision to the setup",
         "x\n",
         {{fullFlags, 0}},
         examined,
         std::nullopt},
        {"switch 2 is decided before any setup",
         " 2\n",
         {{fullFlags, 0}},
         examined,
         Reason::Disabled},
        {"switch 1 and EPERM", "1\n", {{fullFlags, EPERM}}, examined, Reason::Restricted, EPERM},
        {"a seccomp filter's EPERM", "0\n", {{fullFlags, EPERM}}, examined, Reason::Refused, EPERM},
        {"a kernel without io_uring",
         std::nullopt,
         {{fullFlags, ENOSYS}},
         examined,
         Reason::Refused,
         ENOSYS},
        {"a locked-memory limit", "0\n", {{fullFlags, ENOMEM}}, examined, Reason::Failed, ENOMEM},
        {"a kernel before DEFER_TASKRUN",
         "0\n",
         {{fullFlags, EINVAL}, {0, 0}, {singleFlag, 0}},
         examined,
         Reason::Unsupported,
         0,
         only({UringNeed::DeferTaskrun})},
        {"a kernel before both flags, lacking multishot receive too",
         "0\n",
         {{fullFlags, EINVAL}, {0, 0}, {singleFlag, EINVAL}},
         allBut({UringNeed::SingleIssuer, UringNeed::DeferTaskrun, UringNeed::MultishotRecv}),
         Reason::Unsupported,
         0,
         only({UringNeed::SingleIssuer, UringNeed::DeferTaskrun, UringNeed::MultishotRecv})},
        {"EINVAL for the flags, then EPERM for a plain ring",
         "0\n",
         {{fullFlags, EINVAL}, {0, EPERM}},
         examined,
         Reason::Refused,
         EPERM},
        {"a ring lacking an opcode and a behaviour",
         std::nullopt,
         {{fullFlags, 0}},
         allBut({UringNeed::SingleIssuer, UringNeed::DeferTaskrun, UringNeed::Statx,
                 UringNeed::DirectDescriptors}),
         Reason::Unsupported,
         0,
         only({UringNeed::Statx, UringNeed::DirectDescriptors})},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.description);
        std::vector<unsigned> asked;
        UringSystem system{row.setting, [&](unsigned flags) -> Result<UringNeeds, int> {
                               asked.push_back(flags);
                               auto found = row.setups.find(flags);
                               int error = found == row.setups.end() ? EINVAL : found->second;
                               if (error != 0) {
                                   return unexpected(error);
                               }
                               return row.offered;
                           }};
        auto verdict = probeUring(system);
        if (!row.reason) {
            EXPECT_TRUE(verdict.has_value()) << describeUringUnavailable(verdict.error());
            continue;
        }
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().reason, *row.reason);
        EXPECT_EQ(verdict.error().error, row.error);
        EXPECT_TRUE(verdict.error().missing == row.missing)
            << describeUringUnavailable(verdict.error());
        if (row.reason == Reason::Disabled) {
            EXPECT_TRUE(asked.empty());
        }
    }
}

TEST(UringProbe, DescriptionNamesEveryMissingNeedAndTheErrno) {
    UringUnavailable lacking{
        Reason::Unsupported, 0,
        only({UringNeed::Statx, UringNeed::MultishotRecv, UringNeed::DeferTaskrun})};
    EXPECT_EQ(describeUringUnavailable(lacking), "the kernel's io_uring lacks STATX, multishot "
                                                 "receive, IORING_SETUP_DEFER_TASKRUN");
    std::string refused = describeUringUnavailable({Reason::Refused, EPERM, {}});
    EXPECT_NE(refused.find("operation not permitted"), std::string::npos) << refused;
}

// DEFER_TASKRUN came after every other need, so a kernel that takes it lacks nothing: a lack the
// probe reports there is a fault of its examination, which would otherwise only skip the tests
// below.
TEST(UringProbe, FindsEverythingOnAKernelThatTakesTheFlags) {
    auto verdict = probeUring(thisUringSystem());
    if (!verdict && verdict.error().reason == Reason::Unsupported) {
        EXPECT_TRUE(verdict.error().missing.has(UringNeed::DeferTaskrun))
            << describeUringUnavailable(verdict.error());
    }
}

// A sandbox's filter that answers io_uring_setup with an errno, in a child process, where the real
// probe must tell the refusal apart from a kernel that lacks something.
[[noreturn]] void probeBehindAFilter(int error) {
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::_Exit(100);
    }
    auto verdict = probeUring(thisUringSystem());
    if (verdict) {
        std::_Exit(101);
    }
    std::fprintf(stderr, "%s\n", describeUringUnavailable(verdict.error()).c_str());
    std::_Exit(verdict.error().reason == Reason::Refused && verdict.error().error == error ? 0
                                                                                           : 102);
}

TEST(UringProbe, RefusedBySeccompOnThisKernel) {
    for (int error : {EPERM, ENOSYS}) {
        SCOPED_TRACE(error);
        EXPECT_EXIT(probeBehindAFilter(error), testing::ExitedWithCode(0), "is refused");
    }
}

// The rest runs on this machine's kernel, and only where the probe lets the engine run.
class UringKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        auto verdict = probeUring(thisUringSystem());
        if (!verdict) {
            GTEST_SKIP() << "io_uring cannot run here: "
                         << describeUringUnavailable(verdict.error());
        }
        auto made = Ring::make({.submissionEntries = 16,
                                .completionEntries = 64,
                                .setupFlags = uringSetupFlags,
                                .directDescriptors = 4,
                                .blockingWorkers = 3});
        ASSERT_TRUE(made.has_value()) << made.error();
        ring_.emplace(std::move(*made));
    }

    struct Seen {
        int res = 0;
        uint32_t flags = 0;
    };

    // Everything prepared goes in; gives the result of each completion by its user data once
    // `count` have come.
    std::map<uint64_t, Seen> complete(unsigned count) {
        std::map<uint64_t, Seen> results;
        while (results.size() < count) {
            auto entered = ring_->submitAndWait(1);
            EXPECT_TRUE(entered.has_value());
            if (!entered) {
                break;
            }
            ring_->drainCompletions([&](const io_uring_cqe &completion) {
                results[completion.user_data] = {completion.res, completion.flags};
            });
        }
        return results;
    }

    io_uring_sqe *prepared(uint64_t userData) {
        io_uring_sqe *sqe = ring_->nextSubmission();
        EXPECT_NE(sqe, nullptr);
        sqe->user_data = userData;
        return sqe;
    }

    std::optional<Ring> ring_;
};

TEST_F(UringKernel, HoldsTheBoundOnItsBlockingWorkers) {
    auto bound = ring_->blockingWorkers();
    ASSERT_TRUE(bound.has_value()) << lowerErrorText(bound.error());
    EXPECT_EQ(*bound, 3U);
}

TEST_F(UringKernel, NopRoundTripsItsUserData) {
    io_uring_prep_nop(prepared(0));
    io_uring_sqe *second = ring_->nextSubmission();
    io_uring_prep_nop(second);
    second->user_data = 0xfeedface'12345678;
    auto results = complete(2);
    EXPECT_EQ(results.count(0), 1U);
    ASSERT_EQ(results.count(0xfeedface'12345678), 1U);
    EXPECT_EQ(results[0xfeedface'12345678].res, 0);
    // With nothing in flight, a bounded wait comes back empty rather than failing.
    EXPECT_TRUE(ring_->submitAndWait(1, std::chrono::milliseconds(1)).has_value());
    EXPECT_EQ(ring_->drainCompletions([](const io_uring_cqe &) {}), 0U);
}

// A chain that would not fit in what is left of the queue goes whole into the next submission:
// split, its first half would run unlinked and its second as a chain of its own.
TEST_F(UringKernel, ReservedChainStaysWholeWhenTheQueueIsNearlyFull) {
    for (unsigned filler = 0; filler < 14; ++filler) {
        io_uring_prep_nop(prepared(100 + filler));
    }
    ASSERT_TRUE(ring_->reserve(3).has_value());
    // A chain whose first step fails: only when the three share one submission does the
    // failure cancel the other two.
    std::array<io_uring_sqe *, 3> chain{};
    for (auto &step : chain) {
        step = ring_->nextSubmission();
        ASSERT_NE(step, nullptr) << "no room for the whole chain";
    }
    io_uring_prep_close_direct(chain[0], 3); // an empty slot: EBADF
    io_uring_prep_nop(chain[1]);
    io_uring_prep_nop(chain[2]);
    for (uint64_t step = 0; step < chain.size(); ++step) {
        chain[step]->user_data = step + 1;
        chain[step]->flags |= step + 1 < chain.size() ? IOSQE_IO_LINK : 0;
    }
    auto results = complete(17);
    EXPECT_EQ(results[1].res, -EBADF);
    EXPECT_EQ(results[2].res, -ECANCELED);
    EXPECT_EQ(results[3].res, -ECANCELED);
    EXPECT_FALSE(ring_->reserve(17).has_value());
}

class UringFile : public UringKernel {
  protected:
    void SetUp() override {
        UringKernel::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        char pattern[] = "/tmp/uring_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        path_ = root_ + "/page.html";
        std::ofstream(path_) << body;
        const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }
    void TearDown() override {
        if (!root_.empty()) {
            std::filesystem::remove_all(root_);
        }
    }

    static constexpr std::string_view body = "<p>seventeen bytes and a few more</p>\n";
    std::string root_;
    std::string path_;
    std::array<char, 256> into_{};
};

// The engine's file steps where the size and modification time come from the open file: the
// open, then the statx, read and close linked. The links are hard: a read of a small body is
// shorter than its buffer, which breaks a plain link, and the close must run whatever came
// before it.
TEST_F(UringFile, OpenThenStatxReadAndCloseLinked) {
    io_uring_prep_openat(prepared(1), AT_FDCWD, path_.c_str(), O_RDONLY | O_CLOEXEC, 0);
    int fd = complete(1)[1].res;
    ASSERT_GE(fd, 0) << lowerErrorText(-fd);

    struct statx facts {};
    io_uring_sqe *stat = prepared(2);
    io_uring_prep_statx(stat, fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME, &facts);
    stat->flags |= IOSQE_IO_HARDLINK;
    io_uring_sqe *read = prepared(3);
    io_uring_prep_read(read, fd, into_.data(), into_.size(), 0);
    read->flags |= IOSQE_IO_HARDLINK;
    io_uring_prep_close(prepared(4), fd);
    auto results = complete(3);

    EXPECT_EQ(results[2].res, 0);
    EXPECT_EQ(facts.stx_size, body.size());
    EXPECT_EQ(facts.stx_mtime.tv_sec, 1'700'000'000);
    ASSERT_EQ(results[3].res, static_cast<int>(body.size()));
    EXPECT_EQ(std::string_view(into_.data(), body.size()), body);
    EXPECT_EQ(results[4].res, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the close left the descriptor open";
}

// With a slot of the ring's own table the three steps go in one submission; the size is the
// read's count, since statx takes no direct descriptor. A failed open cancels the rest (the slot
// stays empty); the read's link to the close is hard, as above.
TEST_F(UringFile, DirectOpenReadAndCloseInOneSubmission) {
    io_uring_sqe *open = prepared(1);
    io_uring_prep_openat_direct(open, AT_FDCWD, path_.c_str(), O_RDONLY, 0, 2);
    open->flags |= IOSQE_IO_LINK;
    io_uring_sqe *read = prepared(2);
    io_uring_prep_read(read, 2, into_.data(), into_.size(), 0);
    read->flags |= IOSQE_IO_HARDLINK | IOSQE_FIXED_FILE;
    io_uring_prep_close_direct(prepared(3), 2);
    auto results = complete(3);

    EXPECT_EQ(results[1].res, 0);
    ASSERT_EQ(results[2].res, static_cast<int>(body.size()));
    EXPECT_EQ(std::string_view(into_.data(), body.size()), body);
    EXPECT_EQ(results[3].res, 0);
    // The slot is free again, and a miss leaves it empty: the read and close never run.
    std::string missing = root_ + "/missing.html";
    io_uring_sqe *miss = prepared(4);
    io_uring_prep_openat_direct(miss, AT_FDCWD, missing.c_str(), O_RDONLY, 0, 2);
    miss->flags |= IOSQE_IO_LINK;
    io_uring_sqe *unread = prepared(5);
    io_uring_prep_read(unread, 2, into_.data(), into_.size(), 0);
    unread->flags |= IOSQE_IO_HARDLINK | IOSQE_FIXED_FILE;
    io_uring_prep_close_direct(prepared(6), 2);
    results = complete(3);
    EXPECT_EQ(results[4].res, -ENOENT);
    EXPECT_EQ(results[5].res, -ECANCELED);
    EXPECT_EQ(results[6].res, -ECANCELED);
    io_uring_prep_openat_direct(prepared(7), AT_FDCWD, path_.c_str(), O_RDONLY, 0, 2);
    EXPECT_EQ(complete(1)[7].res, 0);
}

// A multishot receive keeps going on two buffers only while each is handed back after use.
TEST_F(UringKernel, ProvidedBuffersComeBackWhenRecycled) {
    auto buffers = ring_->provideBuffers(7, 2, 16);
    ASSERT_TRUE(buffers.has_value()) << lowerErrorText(buffers.error());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    io_uring_sqe *recv = prepared(9);
    io_uring_prep_recv_multishot(recv, reader.get(), nullptr, 0, 0);
    recv->flags |= IOSQE_BUFFER_SELECT;
    recv->buf_group = 7;
    ASSERT_TRUE(ring_->submitAndWait(0).has_value());

    for (int message = 0; message < 6; ++message) {
        SCOPED_TRACE(message);
        std::string sent = "message " + std::to_string(message);
        ASSERT_EQ(::write(writer.get(), sent.data(), sent.size()),
                  static_cast<ssize_t>(sent.size()));
        auto results = complete(1);
        ASSERT_EQ(results.count(9), 1U);
        const Seen &got = results[9];
        ASSERT_EQ(got.res, static_cast<int>(sent.size())) << lowerErrorText(-got.res);
        ASSERT_NE(got.flags & IORING_CQE_F_MORE, 0U) << "the receive ended";
        auto id = (*buffers)->bufferOf(got.flags);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(std::string_view((*buffers)->buffer(*id).data(), sent.size()), sent);
        (*buffers)->recycle(*id);
    }
}

} // namespace
} // namespace web
