// The plain directory tree: how names map to paths below the root, how open failures are
// classified, and what an open file reports about itself and its entries.
#include "web/file_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/openat2.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "web/page_cache.h"

namespace web {
namespace {

namespace fs = std::filesystem;

class FileTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/file_tree_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Readable by the unprivileged user of the permission test.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        std::ofstream(root_ + "/a.txt") << "0123456789";
        fs::create_directory(root_ + "/dir");
        std::ofstream(root_ + "/dir/inner.txt") << "x";
        fs::create_directory(root_ + "/dir/sub");
        fs::create_directory_symlink(root_ + "/dir/sub", root_ + "/dir/link");
        fs::create_symlink("loop", root_ + "/loop");
        fs::create_directory(root_ + "/locked");
        std::ofstream(root_ + "/locked/x") << "x";
        fs::permissions(root_ + "/locked", fs::perms::none);
    }
    void TearDown() override {
        fs::permissions(root_ + "/locked", fs::perms::owner_all);
        fs::remove_all(root_);
    }
    std::string root_;
};

enum class Outcome { File, Directory, NotExist, Permission, Other, WouldWait };

Outcome outcomeOf(const Result<File, FsError> &opened) {
    if (!opened) {
        switch (opened.error().kind) {
        case FsError::Kind::NotExist:
            return Outcome::NotExist;
        case FsError::Kind::Permission:
            return Outcome::Permission;
        case FsError::Kind::Other:
            return Outcome::Other;
        case FsError::Kind::WouldWait:
            return Outcome::WouldWait;
        }
    }
    auto info = opened->stat();
    return info && info->isDirectory ? Outcome::Directory : Outcome::File;
}

TEST_F(FileTreeTest, OpenMapsNamesBelowTheRootAndClassifiesFailures) {
    struct Row {
        std::string name;
        Outcome outcome;
        std::string path; // below root_, when the open succeeds
    };
    const Row rows[] = {
        {"/a.txt", Outcome::File, "/a.txt"},
        {"a.txt", Outcome::File, "/a.txt"},
        {"dir//./sub/../inner.txt", Outcome::File, "/dir/inner.txt"},
        {"/dir/", Outcome::Directory, "/dir"},
        {"", Outcome::Directory, ""},
        {"/", Outcome::Directory, ""},
        {".", Outcome::Directory, ""},
        {"..", Outcome::Directory, ""},
        {"../../../a.txt", Outcome::File, "/a.txt"},
        {"/missing", Outcome::NotExist, ""},
        {"/missing/deeper", Outcome::NotExist, ""},
        // ENOTDIR from a path through a regular file reads as missing, not as a fault.
        {"/a.txt/b", Outcome::NotExist, ""},
        {"/a.txt/", Outcome::File, "/a.txt"},
        // ELOOP: the walk cannot look the entry up, so the failure stays unclassified.
        {"/loop", Outcome::Other, ""},
        {"/" + std::string(300, 'n'), Outcome::Other, ""},
        // An embedded NUL must not cut the name short and open a.txt.
        {std::string("/a.txt\0.html", 12), Outcome::Other, ""},
        {std::string("/a.txt/\0", 8), Outcome::NotExist, ""},
    };
    DirTree tree(root_ + "/");
    // Opens that must not wait go only by what the kernel has cached. The tree was just made, so
    // all of it is; still, the kernel gives up on some failures (a path through a file, a name
    // too long) rather than make sure of them, and those are not made. Nothing ends otherwise.
    for (const OpenMode mode : {OpenMode::MayWait, OpenMode::MustNotWait}) {
        const bool mustNotWait = mode == OpenMode::MustNotWait;
        for (const Row &row : rows) {
            SCOPED_TRACE("name \"" + row.name + "\"" + (mustNotWait ? ", must not wait" : ""));
            auto opened = tree.open(row.name, mode);
            const Outcome outcome = outcomeOf(opened);
            if (outcome == Outcome::WouldWait && mustNotWait && row.outcome != Outcome::File &&
                row.outcome != Outcome::Directory) {
                continue;
            }
            EXPECT_EQ(outcome, row.outcome);
            if (opened) {
                EXPECT_EQ(opened->path(), root_ + row.path);
            }
        }
    }
}

// A name never looked up is in no cache of the kernel, not even as missing: an open that must
// not wait is not made and says so, and one that may wait finds the miss, which the kernel then
// keeps, so that the next open that must not wait tells it at once.
TEST_F(FileTreeTest, OpenThatWouldWaitIsNotMade) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    const long probe = ::syscall(SYS_openat2, AT_FDCWD, root_.c_str(), &how, sizeof how);
    if (probe < 0 && (errno == ENOSYS || errno == EINVAL)) {
        GTEST_SKIP() << "this kernel has no opens from its caches alone; every open may wait";
    }
    UniqueFd probed(static_cast<int>(probe));
    DirTree tree(root_);
    EXPECT_EQ(outcomeOf(tree.open("/never-asked", OpenMode::MustNotWait)), Outcome::WouldWait);
    EXPECT_EQ(outcomeOf(tree.open("/never-asked", OpenMode::MayWait)), Outcome::NotExist);
    EXPECT_EQ(outcomeOf(tree.open("/never-asked", OpenMode::MustNotWait)), Outcome::NotExist);
}

// The sniff reads a file's first bytes on the loop; where the page cache has dropped them, the
// read fails at once as an open would, rather than waiting for the disk. (In a folder held in
// memory nothing is ever dropped, and only the cached half can be shown.)
TEST_F(FileTreeTest, ReadThatWouldWaitIsNotMadeOnALoop) {
    const std::string path = root_ + "/cold.bin";
    { std::ofstream(path) << std::string(1 << 20, 'c'); }
    {
        // Dropped before anything reads it, so that no read ahead of the kernel's is under way.
        auto written = openLocalPath(path, OpenMode::MayWait);
        ASSERT_TRUE(written.has_value());
        ASSERT_EQ(::fdatasync(written->fd()), 0);
        ASSERT_EQ(::posix_fadvise(written->fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
    }
    auto opened = openLocalPath(path, OpenMode::MayWait);
    ASSERT_TRUE(opened.has_value());
    unsigned char head[512];
    const bool wasDropped = !isCached(opened->fd(), 0, sizeof head);
    auto cold = opened->read(head, OpenMode::MustNotWait);
    if (wasDropped) {
        ASSERT_FALSE(cold.has_value()) << "the read waited for the disk";
        EXPECT_EQ(cold.error().kind, FsError::Kind::WouldWait);
    }
    // Off the loop the same read waits for the disk and gives the bytes; then they are cached,
    // and a loop reads them too.
    for (const OpenMode mode : {OpenMode::MayWait, OpenMode::MustNotWait}) {
        ASSERT_TRUE(opened->seek(0));
        auto read = opened->read(head, mode);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, sizeof head);
    }
    if (!wasDropped) {
        GTEST_SKIP() << "the page cache kept the file, as a folder in memory does";
    }
}

TEST_F(FileTreeTest, FailureMessagesNameTheOperationPathAndReason) {
    DirTree tree(root_);
    auto missing = tree.open("/missing", OpenMode::MayWait);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open " + root_ + "/missing: no such file or directory");
    auto throughFile = tree.open("/a.txt/b", OpenMode::MayWait);
    ASSERT_FALSE(throughFile);
    EXPECT_EQ(throughFile.error().message, "open " + root_ + "/a.txt/b: not a directory");

    auto file = tree.open("/a.txt", OpenMode::MayWait);
    ASSERT_TRUE(file);
    auto entries = file->readDirectory();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message, "readdirent " + root_ + "/a.txt: not a directory");
}

TEST_F(FileTreeTest, RootlessTreeOpensRelativeToTheWorkingDirectory) {
    DirTree tree("");
    auto opened = tree.open("/", OpenMode::MayWait);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->path(), ".");
    auto named = DirTree("").open("some/missing/name", OpenMode::MayWait);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "open some/missing/name: no such file or directory");
}

// Run as an unprivileged user in a child, so the test means the same as root and as a user.
TEST_F(FileTreeTest, DeniedAccessIsPermission) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(2);
        }
        DirTree tree(root_);
        bool denied = outcomeOf(tree.open("/locked/x", OpenMode::MayWait)) == Outcome::Permission &&
                      outcomeOf(tree.open("/locked", OpenMode::MayWait)) == Outcome::Permission;
        ::_exit(denied ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A file that a thread-local object holds may close at its thread's end after the thread's kept
// path buffers are gone; it must free its path itself then (a fault shows as a leak under the
// sanitizers).
TEST_F(FileTreeTest, FileClosedAtItsThreadsEndFreesItsOwnPath) {
    std::thread([this] {
        thread_local std::optional<File> late; // made before the thread's buffers: outlives them
        late.reset();
        auto kept = DirTree(root_).open("/a.txt", OpenMode::MayWait);
        auto held = DirTree(root_).open("/dir/inner.txt", OpenMode::MayWait);
        ASSERT_TRUE(kept && held);
        late = std::move(*held);
    }).join();
}

TEST_F(FileTreeTest, StatReadAndSeek) {
    struct timespec times[2] = {{1000, 5}, {784111777, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/a.txt").c_str(), times, 0), 0);
    auto file = DirTree(root_).open("/a.txt", OpenMode::MayWait);
    ASSERT_TRUE(file);
    auto info = file->stat();
    ASSERT_TRUE(info);
    EXPECT_EQ(file->name(), "a.txt");
    EXPECT_EQ(info->size, 10);
    EXPECT_FALSE(info->isDirectory);
    EXPECT_EQ(info->modified.seconds, 784111777);
    EXPECT_EQ(info->modified.nanos, 123456789);

    unsigned char buffer[4];
    auto got = file->read(buffer, OpenMode::MayWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, buffer + *got), "0123");
    ASSERT_TRUE(file->seek(8));
    got = file->read(buffer, OpenMode::MayWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, buffer + *got), "89");
}

TEST_F(FileTreeTest, ReadDirectoryTypesEntriesWithoutFollowingLinks) {
    auto dir = DirTree(root_).open("/dir", OpenMode::MayWait);
    ASSERT_TRUE(dir);
    auto entries = dir->readDirectory();
    ASSERT_TRUE(entries);
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto &entry : *entries) {
        seen.emplace_back(entry.name, entry.isDirectory);
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, bool>> expected = {
        {"inner.txt", false}, {"link", false}, {"sub", true}};
    EXPECT_EQ(seen, expected);
}

} // namespace
} // namespace web
