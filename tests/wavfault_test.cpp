// Faults the kernel seldom gives on demand, made by the C library functions that this
// binary defines in place of its own: a close that reports an error, a file system
// without unnamed files (O_TMPFILE), a read error part-way through a file. Each applies
// only while a test arms it, and only to the unit's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modifreq/wavdata.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav_fixtures.h"

namespace {

bool failWritableClose = false;    // close of a regular file open for writing: EIO
bool noUnnamedFiles = false;       // O_TMPFILE: EOPNOTSUPP, as on vfat or older NFS
off_t readErrorFrom = -1;          // read of a regular file from this offset on: EIO
bool noRoomForAttributes = false;  // fsetxattr: ENOSPC, as on a full ext4
// Run on every file the unit creates, just after the kernel made it.
void (*onCreate)(int fd) = nullptr;

bool regularFile(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
    return static_cast<int>(syscall(SYS_fsetxattr, fd, name, value, size, flags));
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    if (readErrorFrom >= 0 && regularFile(fd) && lseek(fd, 0, SEEK_CUR) >= readErrorFrom) {
        errno = EIO;
        return -1;
    }
    return syscall(SYS_read, fd, buf, n);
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

// A read error is a failure with its own report, never a file cut short: in the header
// (traced up to the field that failed) or in the samples (the old ones stay held); a
// directory, which no read accepts, is one too.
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
        EXPECT_EQ(errorMessage(r.err), "lecture du fichier");
        EXPECT_EQ(tracedValues(r.out).size(), c.traced);
        EXPECT_EQ(samplesOf(rec), (Bytes{9, 9, 9}));
        EXPECT_EQ(r.out.find("close file"), std::string::npos);
    }
}

}  // namespace
