// The page-cache policy without a loop: a fake file whose pages are cached, cold or being read
// in, a fake clock, and the questions the policy asks of them.
#include "web/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace web {
namespace {

constexpr int64_t kib = 1024;
constexpr int64_t mib = 1024 * kib;
constexpr int64_t step = 256 * kib; // what one sendfile step wants
constexpr int file = 7;

// Pages [0, cachedUpTo) are in the cache, and those before readableUpTo are read in; the rest of
// the cached ones are still being read.
struct FakeFile {
    int64_t cachedUpTo = 0;
    int64_t readableUpTo = 0;
    int questions = 0;
    int64_t now = 0;

    CacheProbe probe() {
        return {[this](int, int64_t offset, int64_t length) {
                    ++questions;
                    return offset + length <= cachedUpTo;
                },
                [this](int, int64_t offset) {
                    ++questions;
                    return offset < readableUpTo;
                },
                [this] { return now; }};
    }
};

// Another region of the answer, read ahead before: from then on a yes is asked twice.
void readAheadElsewhere(CacheNotes &notes) {
    notes.needsRead({file + 1, 0, mib});
    notes.warmed();
}

TEST(PageCacheTest, AnswersTheQuestionForEachStateOfTheFile) {
    const struct {
        const char *name;
        int64_t size, cachedUpTo, readableUpTo;
        bool afterReadAhead;
        int64_t offset;
        bool canSend;
        int questions;
        FileRegion cold; // when it cannot
    } rows[] = {
        {"cached: one question for the window", mib, mib, mib, false, 0, true, 1, {}},
        {"cold: the window, the step, then 1 MiB to read",
         20 * mib,
         0,
         0,
         false,
         0,
         false,
         2,
         {file, 0, readAheadBytes}},
        {"cold from a later step",
         20 * mib,
         0,
         0,
         false,
         4 * mib,
         false,
         2,
         {file, 4 * mib, readAheadBytes}},
        {"cold near the end: only what is left",
         mib,
         0,
         0,
         false,
         mib - 100 * kib,
         false,
         1,
         {file, mib - 100 * kib, 100 * kib}},
        {"window partly cached, its step cached",
         20 * mib,
         300 * kib,
         300 * kib,
         false,
         0,
         true,
         2,
         {}},
        {"being read in, before any read ahead: counts", mib, mib, 0, false, 0, true, 1, {}},
        {"being read in, after a read ahead: cold", mib, mib, 0, true, 0, false, 4, {file, 0, mib}},
        {"read in, after a read ahead", mib, mib, mib, true, 0, true, 2, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FakeFile fake{row.cachedUpTo, row.readableUpTo};
        PageCache cache(fake.probe());
        CacheNotes notes;
        if (row.afterReadAhead) {
            readAheadElsewhere(notes);
        }
        const FileRegion rest{file, row.offset, row.size - row.offset};
        const int64_t want = std::min(rest.length, step);
        EXPECT_EQ(cache.canSendNow(notes, rest, 0, want), row.canSend);
        EXPECT_EQ(fake.questions, row.questions);
        if (!row.canSend) {
            EXPECT_EQ(notes.coldRegion().fd, row.cold.fd);
            EXPECT_EQ(notes.coldRegion().offset, row.cold.offset);
            EXPECT_EQ(notes.coldRegion().length, row.cold.length);
        }
    }
}

// What one answer learnt goes on serving its next steps: a cached window and the region just
// read ahead are not asked about again, and the first step past them is.
TEST(PageCacheTest, StepsInsideWhatIsKnownAreNotAskedAbout) {
    FakeFile fake;
    PageCache cache(fake.probe());
    CacheNotes notes;
    const auto canSendFrom = [&](int64_t offset) {
        return cache.canSendNow(notes, {file, offset, 4 * mib - offset}, 0, step);
    };
    ASSERT_FALSE(canSendFrom(0));
    fake.cachedUpTo = fake.readableUpTo = mib; // the read ahead of the cold region
    notes.warmed();
    fake.questions = 0;
    EXPECT_TRUE(canSendFrom(0));
    EXPECT_TRUE(canSendFrom(step));
    EXPECT_TRUE(canSendFrom(mib - step));
    EXPECT_EQ(fake.questions, 0);
    EXPECT_FALSE(canSendFrom(mib));
    EXPECT_EQ(notes.coldRegion().offset, mib);
    EXPECT_GT(fake.questions, 0);

    // A small region read at once finds the region just read ahead once, at its start only.
    notes.warmed();
    EXPECT_FALSE(notes.takeWarm(file, mib + 1));
    notes.warmed();
    EXPECT_TRUE(notes.takeWarm(file, mib));
    EXPECT_FALSE(notes.takeWarm(file, mib));
}

// A whole file found cached is believed cached for a moment, by its version, even by another
// answer; only a whole file is, and only for that moment.
TEST(PageCacheTest, WholeFileFoundCachedIsRememberedForAMoment) {
    const struct {
        const char *name;
        int64_t size, offset;
        uint64_t versionKey;
        int64_t later;
        int questions; // of the next answer
    } rows[] = {
        {"the whole file, at once", mib, 0, 42, 0, 0},
        {"the whole file, just within the moment", mib, 0, 42, recentNanos - 1, 0},
        {"the whole file, a moment later", mib, 0, 42, recentNanos, 1},
        {"a file known by descriptor only", mib, 0, 0, 0, 1},
        {"a region after the start", mib, 4 * kib, 42, 0, 1},
        {"a file longer than a window", 2 * windowBytes, 0, 42, 0, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        FakeFile fake{row.size, row.size};
        PageCache cache(fake.probe());
        const FileRegion rest{file, row.offset, row.size - row.offset};
        CacheNotes first;
        ASSERT_TRUE(cache.canSendNow(first, rest, row.versionKey, step));
        fake.now += row.later;
        fake.questions = 0;
        CacheNotes next;
        EXPECT_TRUE(cache.canSendNow(next, rest, row.versionKey, step));
        EXPECT_EQ(fake.questions, row.questions);
    }
}

// Whether the first page of fd is in memory, asked without bringing it in (a read, even one
// that must not wait, may start the disk's).
bool isFirstPageResident(int fd) {
    const long page = ::sysconf(_SC_PAGESIZE);
    void *mapped = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    unsigned char resident = 0;
    const bool isResident =
        ::mincore(mapped, static_cast<size_t>(page), &resident) == 0 && (resident & 1) != 0;
    ::munmap(mapped, static_cast<size_t>(page));
    return isResident;
}

// A system call filter that refuses cachestat with EPERM, as a container's or a service's may; the
// call has the same number on every architecture this builds for.
bool refuseCachestat() {
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 451, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(rules)), rules};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// cachestat refused by a filter is a kernel without it to the probe, which then judges a region by
// its first byte: taken for a descriptor that cannot be asked, the refusal made every region
// cached, and a loop would wait for the disk on each cold one.
TEST(PageCacheDeathTest, ACachestatRefusedByAFilterFallsBackToTheFirstByte) {
    std::string path = testing::TempDir() + "page_cache_XXXXXX";
    const int fd = ::mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ::unlink(path.c_str());
    const std::string bytes(mib, 'c');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    if (isCached(fd, 0, mib)) {
        ::close(fd);
        GTEST_SKIP() << "the page cache kept the file, as a folder in memory does";
    }
    // The fallback judges by the first page alone, and a dropped file may keep a page or two for
    // a while (one still in another CPU's batch of pages to put on the lists) that the whole
    // file's count above does not show.
    for (int tries = 0; isFirstPageResident(fd) && tries < 20; ++tries) {
        ::usleep(10000);
        ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    if (isFirstPageResident(fd)) {
        ::close(fd);
        GTEST_SKIP() << "the page cache kept the file's first page";
    }
    EXPECT_EXIT(
        {
            if (!refuseCachestat()) {
                std::_Exit(3);
            }
            if (isCached(fd, 0, mib)) {
                std::_Exit(1); // the cold file passed for cached
            }
            char first;
            (void)!::pread(fd, &first, 1, 0);
            std::_Exit(isCached(fd, 0, mib) ? 0 : 2); // 2: the cached start passed for cold
        },
        testing::ExitedWithCode(0), "");
    ::close(fd);
}

} // namespace
} // namespace web
