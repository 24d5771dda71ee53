// Faults the kernel seldom gives on demand, made by the C library functions that this
// binary defines in place of its own: any call of the save failing with a chosen
// error, a close that reports an error, a file system without unnamed files
// (O_TMPFILE), a read error part-way through a file, and hooks run at given calls.
// Each applies only while a test arms it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <modifreq/wavdata.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav_fixtures.h"

namespace {

bool failWritableClose = false;    // close of a regular file open for writing: EIO
bool noUnnamedFiles = false;       // O_TMPFILE: EOPNOTSUPP, as on vfat or older NFS
off_t readErrorFrom = -1;          // read of a regular file from this offset on: EIO
bool noRoomForAttributes = false;  // fsetxattr: ENOSPC, as on a full ext4
bool roomForAPart = false;  // fallocate: part of the space, the size grown, then ENOSPC (ext4)
// Run on every file the unit creates, just after the kernel made it.
void (*onCreate)(int fd) = nullptr;

// The n-th call (from 1) of the named function, counted while `armed`, fails with err.
struct Injection {
    bool armed = false;
    std::string call;
    int nth = 0, err = 0;
    std::map<std::string, int> counts;  // calls seen while armed, by function
    bool fired = false;
};
Injection injection;

// Every call of the save's functions, in order, while armed: call names.
std::vector<std::string> callLog;

// Run before the real call, with the call's name and its path or descriptor.
std::function<void(const char* call, const char* path)> beforeCall;

// The descriptors the save's calls were given, with their close-on-exec flag, while
// `noteDescriptors` is set.
bool noteDescriptors = false;
std::vector<std::pair<int, bool>> descriptors;

void note(int fd) {
    if (noteDescriptors) {
        const long flags = syscall(SYS_fcntl, fd, F_GETFD);
        descriptors.emplace_back(fd, flags >= 0 && (flags & FD_CLOEXEC) != 0);
    }
}

// Whether this call of `call` is the one that must fail; errno is set when it is.
bool injected(const char* call, const char* path = nullptr) {
    if (!injection.armed) {
        return false;
    }
    callLog.push_back(call);
    if (beforeCall) {
        beforeCall(call, path);
    }
    const int n = ++injection.counts[call];
    if (injection.call != call || n != injection.nth) {
        return false;
    }
    injection.fired = true;
    errno = injection.err;
    return true;
}

bool regularFile(int fd) {
    struct stat st;
    return syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int close(int fd) {
    const bool fail =
        failWritableClose && regularFile(fd) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
    const long r = syscall(SYS_close, fd);
    if (fail && r == 0) {
        errno = EIO;
        return -1;
    }
    // Linux releases the descriptor even when close fails.
    if (r == 0 && injected("close")) {
        return -1;
    }
    return static_cast<int>(r);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    if (noUnnamedFiles && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (injected("openat", path)) {
        return -1;
    }
    const int fd = static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
    const bool created = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_EXCL) != 0;
    if (fd >= 0 && created && onCreate != nullptr) {
        onCreate(fd);
    }
    return fd;
}

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    if (noRoomForAttributes) {
        errno = ENOSPC;
        return -1;
    }
    if (injected("fsetxattr")) {
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    note(fd);
    if (readErrorFrom >= 0 && regularFile(fd) && lseek(fd, 0, SEEK_CUR) >= readErrorFrom) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buf, n);
}

// The rest of the calls the save makes, each able to fail when injected. Writes to the
// standard streams (the trace) are not the save's.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    return fd > 2 && injected("write") ? -1 : syscall(SYS_write, fd, buf, n);
}
extern "C" int fstat(int fd, struct stat* st) noexcept {
    return note(fd), injected("fstat")
                         ? -1
                         : static_cast<int>(syscall(SYS_newfstatat, fd, "", st, AT_EMPTY_PATH));
}
extern "C" int lstat(const char* path, struct stat* st) noexcept {
    return injected("lstat", path)
               ? -1
               : static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}
extern "C" int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
    return injected("fstatat", path)
               ? -1
               : static_cast<int>(syscall(SYS_newfstatat, dir, path, st, flags));
}
extern "C" int statx(int dir, const char* path, int flags, unsigned mask, struct statx* st) {
    return injected("statx", path)
               ? -1
               : static_cast<int>(syscall(SYS_statx, dir, path, flags, mask, st));
}
extern "C" ssize_t readlink(const char* path, char* buf, size_t n) noexcept {
    return injected("readlink", path) ? -1 : syscall(SYS_readlinkat, AT_FDCWD, path, buf, n);
}
extern "C" int statfs(const char* path, struct statfs* st) noexcept {
    return injected("statfs", path) ? -1 : static_cast<int>(syscall(SYS_statfs, path, st));
}
extern "C" int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    const unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    return injected("fcntl") ? -1 : static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    note(fd);
    return injected("ioctl") ? -1 : static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}
extern "C" int fchown(int fd, uid_t uid, gid_t gid) noexcept {
    return injected("fchown") ? -1 : static_cast<int>(syscall(SYS_fchown, fd, uid, gid));
}
extern "C" int fchmod(int fd, mode_t mode) noexcept {
    return note(fd), injected("fchmod") ? -1 : static_cast<int>(syscall(SYS_fchmod, fd, mode));
}
extern "C" ssize_t flistxattr(int fd, char* list, size_t n) noexcept {
    return note(fd), injected("flistxattr") ? -1 : syscall(SYS_flistxattr, fd, list, n);
}
extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t n) noexcept {
    return injected("fgetxattr") ? -1 : syscall(SYS_fgetxattr, fd, name, value, n);
}
extern "C" int fdatasync(int fd) {
    return note(fd), injected("fdatasync") ? -1 : static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
    return note(fd), injected("fsync") ? -1 : static_cast<int>(syscall(SYS_fsync, fd));
}
extern "C" int fallocate(int fd, int mode, off_t at, off_t n) {
    if (roomForAPart) {
        struct stat st;
        if (syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH) == 0 && st.st_size < at + n) {
            syscall(SYS_fallocate, fd, mode, at, st.st_size + (at + n - st.st_size) / 2);
        }
        errno = ENOSPC;
        return -1;
    }
    return note(fd),
           injected("fallocate") ? -1 : static_cast<int>(syscall(SYS_fallocate, fd, mode, at, n));
}
extern "C" int ftruncate(int fd, off_t n) noexcept {
    return note(fd), injected("ftruncate") ? -1 : static_cast<int>(syscall(SYS_ftruncate, fd, n));
}
extern "C" int linkat(int from, const char* path, int to, const char* name, int flags) noexcept {
    return injected("linkat", name)
               ? -1
               : static_cast<int>(syscall(SYS_linkat, from, path, to, name, flags));
}
extern "C" int renameat(int from, const char* path, int to, const char* name) noexcept {
    return injected("renameat", name)
               ? -1
               : static_cast<int>(syscall(SYS_renameat2, from, path, to, name, 0));
}
extern "C" int renameat2(int from, const char* path, int to, const char* name,
                         unsigned flags) noexcept {
    return injected("renameat2", name)
               ? -1
               : static_cast<int>(syscall(SYS_renameat2, from, path, to, name, flags));
}
extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
    return injected("unlinkat", path) ? -1
                                      : static_cast<int>(syscall(SYS_unlinkat, dir, path, flags));
}

namespace {

// A failing close may have lost bytes written before it: the save fails and, where
// the file was being replaced, the old one stays and nothing is left beside it.
TEST(WavFault, AFailingCloseFailsTheSave) {
    const struct {
        const char* name;
        bool unnamed;
        bool hardLink;  // a second name: written in place
    } cases[] = {{"replaced through an unnamed file", true, false},
                 {"replaced through a named file", false, false},
                 {"written in place", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("out.wav");
        saveQuietly(recordOf(kRunFormat, ramp(300)), path);
        std::vector<std::string> names = {"out.wav"};
        if (c.hardLink) {
            ASSERT_EQ(link(path.c_str(), dir.file("second.wav").c_str()), 0);
            names.push_back("second.wav");
        }
        noUnnamedFiles = !c.unnamed;
        failWritableClose = true;
        const Captured r = saveCaptured(recordOf(kRunFormat, noise(1000)), path);
        failWritableClose = false;
        noUnnamedFiles = false;
        EXPECT_EQ(r.status, -3);
        EXPECT_EQ(errorMessage(r.err), "ecriture du fichier");
        if (!c.hardLink) {
            EXPECT_EQ(readBytes(path), runFile(ramp(300)));
        }
        EXPECT_EQ(namesIn(dir.path()), names);
    }
}

// What another user sees of a file the moment save creates it: the test's verdict,
// from `setpriv` running `cat` as nobody, and the file's mode.
std::string createdPath;
std::vector<int> createdReadable;
std::vector<mode_t> createdModes;

void lookAsNobody(int fd) {
    struct stat st;
    createdModes.push_back(fstat(fd, &st) == 0 ? st.st_mode & 07777 : 07777);
    char target[4096];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    // An unnamed file is reachable only through the process's descriptor.
    if (path.empty() || path.find(" (deleted)") != std::string::npos || path[0] != '/') {
        path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
    }
    createdPath = path;
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups cat -- '" + path + "' > /dev/null 2>&1";
    createdReadable.push_back(std::system(command.c_str()) == 0);
}

// Over a 0600 file, at a umask that would let everyone read a new file, the file save
// writes is unreadable by anyone else from the moment it exists, named or not; after
// the save it has the old file's mode.
TEST(WavFault, TheReplacementIsNeverReadableByOthers) {
    if (geteuid() != 0 || std::system("command -v setpriv > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and setpriv to look as another user";
    }
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string path = dir.file("private.wav");
        writeBytes(path, ramp(100));
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        createdReadable.clear();
        createdModes.clear();
        const mode_t mask = umask(0);
        noUnnamedFiles = !unnamed;
        onCreate = lookAsNobody;
        const Captured r = saveCaptured(recordOf(kRunFormat, noise(20000)), path);
        onCreate = nullptr;
        noUnnamedFiles = false;
        umask(mask);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(createdModes, std::vector<mode_t>{0600}) << createdPath;
        EXPECT_EQ(createdReadable, std::vector<int>{0}) << createdPath;
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(readBytes(path), runFile(noise(20000)));
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"private.wav"});
    }
}

// A save over path without unnamed files, killed the moment its named file exists,
// leaves that file beside path; the next save removes it and writes path in full.
void killedSaveIsCleanedUp(const std::string& dir, const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        noUnnamedFiles = true;
        onCreate = [](int) { raise(SIGKILL); };
        _exit(recordOf(kRunFormat, ramp(20)).save(path.c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(namesIn(dir).size(), 2u) << "no leftover of the killed save";
    saveQuietly(recordOf(kRunFormat, ramp(30)), path);
    EXPECT_EQ(readBytes(path), runFile(ramp(30)));
    EXPECT_EQ(namesIn(dir).size(), 1u);
}

// Without unnamed files, a new name still gets the mode a plain create gives, and a
// save killed while writing leaves its named file, which the next save removes.
TEST(WavFault, WithoutUnnamedFilesNewFilesAndLeftoversAreAsWithThem) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    noUnnamedFiles = true;
    const mode_t mask = umask(027);
    saveQuietly(recordOf(kRunFormat, ramp(10)), path);
    umask(mask);
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(readBytes(path), runFile(ramp(10)));

    killedSaveIsCleanedUp(dir.path(), path);
    noUnnamedFiles = false;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// Any name the directory accepts can be saved, new or replaced, with or without unnamed
// files, up to the longest (where ".<name>.wavsave-<suffix>" would be too long):
// nothing is left beside it, and what a killed save of such a name leaves, the next
// one removes.
TEST(WavFault, NamesUpToTheLongestAreSaved) {
    ScratchDir dir;
    const long longest = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 20);
    for (const long length : {longest - 20, longest - 10, longest}) {
        const std::string name(static_cast<std::size_t>(length), 'n');
        const std::string path = dir.file(name);
        for (const bool unnamed : {true, false}) {
            SCOPED_TRACE(std::to_string(length) + (unnamed ? " unnamed" : " named"));
            noUnnamedFiles = !unnamed;
            const Captured created = saveCaptured(recordOf(kRunFormat, ramp(10)), path);
            const Captured replaced = saveCaptured(recordOf(kRunFormat, ramp(20)), path);
            noUnnamedFiles = false;
            EXPECT_EQ(created.status, 1) << created.err;
            EXPECT_EQ(replaced.status, 1) << replaced.err;
            EXPECT_EQ(readBytes(path), runFile(ramp(20)));
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{name});
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
    const std::string path = dir.file(std::string(static_cast<std::size_t>(longest), 'k'));
    saveQuietly(recordOf(kRunFormat, ramp(10)), path);
    killedSaveIsCleanedUp(dir.path(), path);
}

// No room for the old file's attributes on the replacement is lack of space like any
// other: the save fails and the old file stays, never written in place.
TEST(WavFault, NoRoomForTheAttributesKeepsTheOldFile) {
    ScratchDir dir;
    const std::string path = dir.file("tagged.wav");
    writeBytes(path, runFile(ramp(10)));
    if (setxattr(path.c_str(), "user.modifreq.origin", "tone", 4, 0) != 0) {
        GTEST_SKIP() << "no user attributes on " << dir.path() << " (" << std::strerror(errno)
                     << ")";
    }
    noRoomForAttributes = true;
    const Captured r = saveCaptured(recordOf(kRunFormat, noise(1000)), path);
    noRoomForAttributes = false;
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(errorMessage(r.err), "ecriture du fichier");
    EXPECT_EQ(readBytes(path), runFile(ramp(10)));
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"tagged.wav"});
}

// Out of room part-way through the reservation of an in-place write (a second name),
// ext4 keeps the blocks it got and the file's grown size: the save fails with both
// names holding the old bytes, not a longer file.
TEST(WavFault, APartReservationLeavesTheOldFileAsItWas) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav"), second = dir.file("second.wav");
    const Bytes old = runFile(ramp(1000));
    writeBytes(path, old);
    ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
    roomForAPart = true;
    const Captured r = saveCaptured(recordOf(kRunFormat, noise(100000)), path);
    roomForAPart = false;
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(WavData::lastErrno(), ENOSPC);
    EXPECT_EQ(readBytes(path), old);
    EXPECT_EQ(readBytes(second), old);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.wav", "second.wav"}));
}

// A read error is a failure with its own report and reason, never a file cut short: in
// the header (traced up to the field that failed) or in the samples (the old ones stay
// held); a directory, which no read accepts, is one too.
TEST(WavFault, ReadErrorsFailTheLoad) {
    const struct {
        const char* name;
        off_t from;  // -1: the file is a directory
        std::size_t traced;
    } cases[] = {{"in the samples", 44, 13}, {"in the header", 20, 5}, {"a directory", -1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("in.wav");
        if (c.from < 0) {
            std::filesystem::create_directory(path);
        } else {
            writeBytes(path, runFile(noise(100000)));
        }
        WavData rec = recordOf(kRunFormat, {9, 9, 9});
        readErrorFrom = c.from;
        const Captured r = loadCaptured(rec, path);
        readErrorFrom = -1;
        EXPECT_EQ(r.status, -6);
        EXPECT_EQ(WavData::lastErrno(), c.from < 0 ? EISDIR : EIO);
        EXPECT_EQ(errorMessage(r.err), "lecture du fichier");
        EXPECT_EQ(tracedValues(r.out).size(), c.traced);
        EXPECT_EQ(samplesOf(rec), (Bytes{9, 9, 9}));
        EXPECT_EQ(r.out.find("close file"), std::string::npos);
    }
}

// save with its output captured, the injection armed for its length only.
Captured saveArmed(const WavData& wav, const std::string& path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    injection.counts.clear();
    injection.fired = false;
    callLog.clear();
    injection.armed = true;
    const int status = wav.save(path.c_str());
    injection.armed = false;
    std::cout.flush();
    Captured r{status, testing::internal::GetCapturedStdout(), ""};
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

constexpr uid_t kNobody = 65534;

// The errors a call of the save can give, each tried on every call in turn.
const int kErrors[] = {EIO, ENOSPC, EDQUOT, ENOMEM, EMFILE, EPERM, EACCES, EINTR};

// Every call the save makes failing in turn, the n-th call of each function with each
// error: afterwards the old file is whole (or, for a new name, there is none) or the
// new one complete, nothing is left beside it, and the status, the message and
// lastErrno say which. One exception is stated: the directory's flush after the
// rename (fsync, its only call) fails the save with the new file in place.
TEST(WavFault, EveryFailingCallInTurnKeepsTheOldFileOrPutsTheNewOne) {
    const struct {
        const char* name;
        bool existing, unnamed;
    } scenarios[] = {{"replacing, unnamed file", true, true},
                     {"replacing, named file", true, false},
                     {"new name, unnamed file", false, true},
                     {"new name, named file", false, false}};
    const Bytes oldFile = runFile(ramp(300)), newFile = runFile(noise(3000));
    const WavData record = recordOf(kRunFormat, noise(3000));
    int runs = 0;
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        // The old file has what a replacement carries: another owner (as root), an
        // attribute, an inode flag.
        const auto setUp = [&](const ScratchDir& dir) {
            const std::string path = dir.file("out.wav");
            if (sc.existing) {
                writeBytes(path, oldFile);
                setxattr(path.c_str(), "user.modifreq.take", "3", 1, 0);
                if (geteuid() == 0) {
                    EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
                }
                const int fd =
                    static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY));
                int flags = FS_NODUMP_FL;
                syscall(SYS_ioctl, fd, FS_IOC_SETFLAGS, &flags);
                syscall(SYS_close, fd);
            }
            return path;
        };
        noUnnamedFiles = !sc.unnamed;
        std::map<std::string, int> made;
        {
            ScratchDir dir;
            const std::string path = setUp(dir);
            injection.call.clear();
            const Captured dry = saveArmed(record, path);
            ASSERT_EQ(dry.status, 1) << dry.err;
            made = injection.counts;
        }
        for (const auto& [call, count] : made) {
            for (int nth = 1; nth <= count; nth++) {
                for (const int err : kErrors) {
                    SCOPED_TRACE(call + " #" + std::to_string(nth) + " " + std::strerror(err));
                    ScratchDir dir;
                    const std::string path = setUp(dir);
                    struct stat before {};
                    lstat(path.c_str(), &before);
                    injection.call = call;
                    injection.nth = nth;
                    injection.err = err;
                    const Captured r = saveArmed(record, path);
                    const int reason = WavData::lastErrno();
                    injection.call.clear();
                    runs++;
                    ASSERT_TRUE(injection.fired);
                    const bool flushAfterRename = call == "fsync";
                    const Bytes now = readBytes(path);
                    const bool named = sc.existing || r.status == 1 || flushAfterRename;
                    EXPECT_EQ(namesIn(dir.path()), named ? std::vector<std::string>{"out.wav"}
                                                         : std::vector<std::string>{})
                        << r.err;
                    if (r.status == 1 || flushAfterRename) {
                        EXPECT_TRUE(now == newFile) << now.size() << " bytes; " << r.err;
                    } else if (sc.existing) {
                        EXPECT_TRUE(now == oldFile) << now.size() << " bytes; " << r.err;
                    }
                    // Only a refusal of the kernel means writing in place.
                    struct stat after {};
                    if (sc.existing && r.status == 1 && err != EPERM && err != EACCES &&
                        lstat(path.c_str(), &after) == 0) {
                        EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
                    }
                    if (r.status == 1) {
                        EXPECT_EQ(r.err, "");
                        EXPECT_EQ(reason, 0);
                        continue;
                    }
                    EXPECT_EQ(reason, err) << r.err;
                    EXPECT_EQ(errorMessage(r.err),
                              r.status == -1 ? "ouverture du fichier" : "ecriture du fichier");
                    EXPECT_TRUE(r.status == -1 || r.status == -3) << r.status;
                    EXPECT_TRUE(r.status == -3 || !flushAfterRename);
                }
            }
        }
        noUnnamedFiles = false;
    }
    EXPECT_GT(runs, 500);
}

// Replacing a file, the replacement's data is flushed before the rename and the
// directory after it, and no reservation defers the write-back; a new name is not
// flushed (it replaces nothing).
TEST(WavFault, TheReplacementIsFlushedBeforeItIsRenamed) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    const auto position = [](const std::string& call) {
        const auto it = std::find(callLog.begin(), callLog.end(), call);
        return it == callLog.end() ? -1 : static_cast<int>(it - callLog.begin());
    };
    injection.call.clear();
    ASSERT_EQ(saveArmed(recordOf(kRunFormat, ramp(100)), path).status, 1);
    EXPECT_EQ(position("fdatasync"), -1);
    ASSERT_EQ(saveArmed(recordOf(kRunFormat, ramp(200)), path).status, 1);
    const int flushed = position("fdatasync"), renamed = position("renameat");
    ASSERT_GE(flushed, 0);
    EXPECT_LT(flushed, renamed);
    EXPECT_GT(position("fsync"), renamed);
    EXPECT_EQ(position("fallocate"), -1);
    EXPECT_EQ(readBytes(path), runFile(ramp(200)));
}

// Every descriptor the save works through is above the standard streams and
// close-on-exec, whichever of them the caller closed: the file never takes the place
// of stdin, stdout or stderr, and no program the caller starts inherits it.
TEST(WavFault, DescriptorsStayAboveTheStandardStreams) {
    const std::vector<std::vector<int>> closings = {{0}, {1}, {2}, {0, 1, 2}};
    for (const auto& closed : closings) {
        SCOPED_TRACE(testing::PrintToString(closed));
        ScratchDir dir;
        const std::string path = dir.file("out.wav");
        std::cout.flush();
        const pid_t pid = fork();
        if (pid == 0) {
            for (const int fd : closed) {
                syscall(SYS_close, fd);
            }
            noteDescriptors = true;
            const WavData wav = recordOf(kRunFormat, noise(500));
            // A new name, then a replacement.
            const bool saved = wav.save(path.c_str()) == 1 && wav.save(path.c_str()) == 1;
            noteDescriptors = false;
            bool above = !descriptors.empty();
            for (const auto& [fd, cloexec] : descriptors) {
                above = above && fd > 2 && cloexec;
            }
            _exit(saved && above ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(readBytes(path), runFile(noise(500)));
    }
}

// Lays out the scene of another user's attack: root's private file (0444 in a 0700
// directory) and the directory where root saves.
struct Scene {
    ScratchDir dir;
    std::string keep = dir.file("private/keep.txt");
    std::string stage;  // where root saves, the attacker's playground
    Scene(mode_t stageMode, uid_t stageOwner) : stage(dir.file("stage")) {
        EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);
        std::filesystem::create_directory(dir.file("private"));
        EXPECT_EQ(chmod(dir.file("private").c_str(), 0700), 0);
        writeBytes(keep, ramp(64));
        EXPECT_EQ(chmod(keep.c_str(), 0444), 0);
        std::filesystem::create_directory(stage);
        EXPECT_EQ(chown(stage.c_str(), stageOwner, stageOwner), 0);
        EXPECT_EQ(chmod(stage.c_str(), stageMode), 0);
    }
    // A symlink `name` to `to` in the stage, the attacker's (nobody's).
    void plantLink(const std::string& name, const std::string& to) const {
        const std::string at = stage + "/" + name;
        unlink(at.c_str());
        EXPECT_EQ(symlink(to.c_str(), at.c_str()), 0);
        EXPECT_EQ(lchown(at.c_str(), kNobody, kNobody), 0);
    }
    void keepIsIntact() const {
        EXPECT_EQ(readBytes(keep), ramp(64));
        EXPECT_EQ(modeOf(keep), 0444u);
        EXPECT_EQ(namesIn(dir.file("private")), std::vector<std::string>{"keep.txt"});
    }
};

#define SKIP_UNLESS_PROTECTED()                                                              \
    if (geteuid() != 0) {                                                                    \
        GTEST_SKIP() << "needs root to plant another user's links and set fs.protected_*";   \
    }                                                                                        \
    Sysctl symlinks("fs/protected_symlinks"), regular("fs/protected_regular");               \
    if (!symlinks.set("1") || !regular.set("1")) {                                           \
        GTEST_SKIP() << "fs.protected_symlinks and fs.protected_regular cannot be set here"; \
    }

// A process that does not take the setting's lock (an older checkout's tests) may have
// changed it during the test, which then proves nothing.
#define STILL_PROTECTED()                                                         \
    if (symlinks.now() != "1" || regular.now() != "1") {                          \
        GTEST_SKIP() << "another process changed fs.protected_* during the test"; \
    }

// The race of a name that does not exist when root saves it in a sticky world-writable
// directory, made deterministic: another user plants a link to root's private file
// just after save looked at the name, or has one there when it looks and removes it
// once read. Whatever the timing, nothing is renamed over a path read from the link
// nor over the link: the name is made with an operation that never replaces, and a
// name that appeared is opened, which the kernel's protections refuse.
TEST(WavFault, ALinkPlantedAndRemovedWhileANewNameIsSavedGetsNothing) {
    SKIP_UNLESS_PROTECTED();
    const struct {
        const char* name;
        bool planted;       // there at the first look and removed, else planted
        const char* after;  // the call on the name after which the attacker acts
    } cases[] = {{"planted after the first look", false, "lstat"},
                 {"there at the first look, removed once read", true, "readlink"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene(01777, 0);
        const std::string target = scene.stage + "/modifreq.WAV";
        if (c.planted) {
            scene.plantLink("modifreq.WAV", scene.keep);
        }
        int looks = 0;
        beforeCall = [&](const char* call, const char* path) {
            if (looks == 1) {
                if (c.planted) {
                    unlink(target.c_str());
                } else {
                    scene.plantLink("modifreq.WAV", scene.keep);
                }
            }
            const bool trigger =
                path != nullptr && target == path && std::strcmp(call, c.after) == 0;
            looks += looks > 0 || trigger ? 1 : 0;
        };
        injection.call.clear();
        const Captured r = saveArmed(recordOf(kRunFormat, noise(1000)), target);
        beforeCall = nullptr;
        STILL_PROTECTED();
        scene.keepIsIntact();
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(WavData::lastErrno(), EACCES);
        EXPECT_EQ(errorMessage(r.err), "ouverture du fichier");
        struct stat st {};
        EXPECT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
        EXPECT_EQ(namesIn(scene.stage), std::vector<std::string>{"modifreq.WAV"});
    }
}

// The name is a link of the attacker's (nobody's directory, where the kernel lets root
// follow it) to the attacker's own file, but every time save reads the link it points
// at root's private file for that instant. The file the open gave is never the entry
// found through the link, so nothing is renamed: without the check of device and
// inode, root's file would be replaced.
TEST(WavFault, AnEntryThatIsNotTheOpenedFileIsNeverReplaced) {
    SKIP_UNLESS_PROTECTED();
    const Scene scene(0755, kNobody);
    const std::string bait = scene.stage + "/bait.wav", target = scene.stage + "/modifreq.WAV";
    writeBytes(bait, ramp(32));
    ASSERT_EQ(chown(bait.c_str(), kNobody, kNobody), 0);
    scene.plantLink("modifreq.WAV", bait);
    bool flipped = false;
    beforeCall = [&](const char* call, const char* path) {
        if (flipped) {
            scene.plantLink("modifreq.WAV", bait);
            flipped = false;
        }
        if (std::strcmp(call, "readlink") == 0 && path != nullptr && target == path) {
            scene.plantLink("modifreq.WAV", scene.keep);
            flipped = true;
        }
    };
    injection.call.clear();
    const Captured r = saveArmed(recordOf(kRunFormat, noise(1000)), target);
    beforeCall = nullptr;
    STILL_PROTECTED();
    scene.keepIsIntact();
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(WavData::lastErrno(), EAGAIN);
    EXPECT_EQ(readBytes(bait), ramp(32));
    EXPECT_EQ(namesIn(scene.stage), (std::vector<std::string>{"bait.wav", "modifreq.WAV"}));
}

// The entry is swapped for another file once the replacement is complete (a second
// name of a file that has two): the save starts again on the file now there, which it
// writes in place, so its other name sees the new bytes. A rename without its last
// check would have cut the two names apart.
TEST(WavFault, AnEntrySwappedBeforeTheRenameIsJudgedAgain) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav"), shared = dir.file("shared.wav");
    writeBytes(path, ramp(10));
    writeBytes(shared, ramp(20));
    bool swapped = false;
    beforeCall = [&](const char* call, const char*) {
        if (!swapped && std::strcmp(call, "fchmod") == 0) {
            swapped = true;
            unlink(path.c_str());
            EXPECT_EQ(link(shared.c_str(), path.c_str()), 0);
        }
    };
    injection.call.clear();
    const Captured r = saveArmed(recordOf(kRunFormat, noise(700)), path);
    beforeCall = nullptr;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(swapped);
    EXPECT_EQ(readBytes(shared), runFile(noise(700)));
    EXPECT_EQ(readBytes(path), runFile(noise(700)));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"out.wav", "shared.wav"}));
}

// The entry is swapped for another file with one name, the saver's like the old one, but
// with an attribute of its own: before the first check of the entry, or, with another
// mode, once the replacement is complete. Either way the save starts again on the file
// now there and its replacement takes that file's mode and attribute: without the first
// check, the replacement made for the old file (its attribute) would go over it; without
// the mode among the likenesses, the old file's mode too (a 0600 file made 0644).
TEST(WavFault, AnEntrySwappedForAnotherFileIsJudgedAsThatFile) {
    const struct {
        const char* name;
        const char* call;  // the swap happens just before the first of these calls
        mode_t mode;       // of the file swapped in
    } cases[] = {{"before the first check", "statx", 0644},
                 {"before the rename, another mode", "fchmod", 0600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("out.wav"), other = dir.file("other.wav");
        writeBytes(path, ramp(10));
        writeBytes(other, ramp(20));
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(chmod(other.c_str(), c.mode), 0);
        if (setxattr(path.c_str(), "user.modifreq.take", "1", 1, 0) != 0 ||
            setxattr(other.c_str(), "user.modifreq.take", "2", 1, 0) != 0) {
            GTEST_SKIP() << "no user attributes on " << dir.path() << " (" << std::strerror(errno)
                         << ")";
        }
        bool swapped = false;
        beforeCall = [&](const char* call, const char* at) {
            const bool entry = std::strcmp(call, "fchmod") == 0 ||
                               (at != nullptr && std::strcmp(at, "out.wav") == 0);
            if (!swapped && std::strcmp(call, c.call) == 0 && entry) {
                swapped = true;
                EXPECT_EQ(rename(other.c_str(), path.c_str()), 0);
            }
        };
        injection.call.clear();
        const Captured r = saveArmed(recordOf(kRunFormat, noise(700)), path);
        beforeCall = nullptr;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(swapped);
        EXPECT_EQ(readBytes(path), runFile(noise(700)));
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        char take[2] = {};
        EXPECT_EQ(getxattr(path.c_str(), "user.modifreq.take", take, 1), 1);
        EXPECT_STREQ(take, "2");
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
    }
}

}  // namespace
