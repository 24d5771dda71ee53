// What save does where the file system, the kernel's protections or other users are
// involved: the cases that need root (mounts, sysctls, other users) skip with their
// reason elsewhere, and undo what they set up even when they fail.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <modifreq/wavdata.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav_fixtures.h"

namespace {

constexpr uid_t kNobody = 65534;

ino_t inodeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// A mount for the test's length, detached afterwards whatever happens.
class Mount {
  public:
    Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
          const char* options)
        : target_(target),
          ok_(mount(source, target.c_str(), type, flags, options) == 0),
          why_(ok_ ? "" : std::strerror(errno)) {}
    ~Mount() {
        if (ok_) {
            umount2(target_.c_str(), MNT_DETACH);
        }
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

  private:
    std::string target_;
    bool ok_;
    std::string why_;
};

// A loop device over `image`, named in `device`, cleared by the kernel once unmounted
// and closed (autoclear): its descriptor, for the caller to close once it is mounted,
// or -1 with errno.
int attachLoop(const std::string& image, std::string& device) {
    for (int attempt = 0; attempt < 10; attempt++) {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int n = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
        if (control >= 0) {
            close(control);
        }
        if (n < 0) {
            return -1;
        }
        device = "/dev/loop" + std::to_string(n);
        const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
        struct loop_info64 info {};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        const bool attached = loop >= 0 && file >= 0 && ioctl(loop, LOOP_SET_FD, file) == 0;
        const bool busy = !attached && errno == EBUSY;  // taken by another test meanwhile
        const bool set = attached && ioctl(loop, LOOP_SET_STATUS64, &info) == 0;
        const int why = errno;
        if (attached && !set) {
            ioctl(loop, LOOP_CLR_FD, 0);
        }
        if (file >= 0) {
            close(file);
        }
        if (set) {
            return loop;
        }
        if (loop >= 0) {
            close(loop);
        }
        errno = why;
        if (!busy) {
            return -1;
        }
    }
    return -1;
}

#define SKIP_UNLESS_ROOT(what)                                           \
    if (geteuid() != 0) {                                                \
        GTEST_SKIP() << "needs root to " << what << "; not run as root"; \
    }

// Row 1 of the trouble with symlinks: in a sticky world-writable directory, where the
// kernel refuses root's own `> modifreq.WAV` through another user's symlink or into
// another user's file, save is refused too and changes nothing.
TEST(WavSaveProtections, StickyDirectoryRefusalsOfTheKernelHold) {
    SKIP_UNLESS_ROOT("plant another user's files and set fs.protected_*");
    Sysctl symlinks("fs/protected_symlinks"), regular("fs/protected_regular");
    if (!symlinks.set("1") || !regular.set("1")) {
        GTEST_SKIP() << "fs.protected_symlinks and fs.protected_regular cannot be set here";
    }
    const struct {
        const char* name;
        bool link;  // a symlink to root's private file, else a regular file of its own
    } cases[] = {{"another user's symlink to a private file", true},
                 {"another user's regular file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string priv = dir.file("private"), secret = dir.file("private/secret.wav");
        const std::string sticky = dir.file("sticky"), planted = dir.file("sticky/modifreq.WAV");
        std::filesystem::create_directory(priv);
        std::filesystem::create_directory(sticky);
        ASSERT_EQ(chmod(priv.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
        writeBytes(secret, ramp(100));
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        if (c.link) {
            ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
        } else {
            writeBytes(planted, ramp(50));
            ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        }
        ASSERT_EQ(lchown(planted.c_str(), kNobody, kNobody), 0);
        // The kernel's own verdict on a shell's redirection, the oracle.
        const int shell = open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        EXPECT_LT(shell, 0) << "the kernel allowed the redirection";
        if (shell >= 0) {
            close(shell);
            continue;
        }
        const struct stat before = statOf(planted);
        const Captured r = saveCaptured(recordOf(kRunFormat, noise(1000)), planted);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(errorMessage(r.err), "ouverture du fichier");
        EXPECT_EQ(readBytes(secret), ramp(100));
        EXPECT_EQ(modeOf(secret), 0600u);
        const struct stat after = statOf(planted);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, kNobody);
        EXPECT_EQ(namesIn(sticky), std::vector<std::string>{"modifreq.WAV"});
        EXPECT_EQ(namesIn(priv), std::vector<std::string>{"secret.wav"});
    }
}

// A file system out of inodes holds the old file but gives no new one: -3 and the old
// file stays; never a fallback to writing in place, which would truncate it.
TEST(WavSaveProtections, NoInodeLeftKeepsTheOldFile) {
    SKIP_UNLESS_ROOT("mount a tmpfs");
    ScratchDir dir;
    const std::string mnt = dir.file("small");
    std::filesystem::create_directory(mnt);
    const Mount tmpfs("tmpfs", mnt, "tmpfs", 0, "nr_inodes=8,size=4m");
    if (!tmpfs.ok()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << tmpfs.why() << ")";
    }
    const std::string path = mnt + "/modifreq.WAV";
    saveQuietly(recordOf(kRunFormat, ramp(70000)), path);
    std::vector<std::string> names = {"modifreq.WAV"};
    for (int i = 0;; i++) {
        const std::string filler = "filler" + std::to_string(i);
        const int fd = open((mnt + "/" + filler).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
        }
        close(fd);
        names.push_back(filler);
    }
    std::sort(names.begin(), names.end());
    const Captured r = saveCaptured(recordOf(kRunFormat, noise(89600)), path);
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(errorMessage(r.err), "ecriture du fichier");
    EXPECT_EQ(readBytes(path), runFile(ramp(70000)));
    EXPECT_EQ(namesIn(mnt), names);
}

// A group member saving over a group-writable file of another user keeps the file's
// group (its owner becomes the saving user, who may not give files away); a user of
// another group, whose replacement could not keep the group, writes in place.
TEST(WavSaveProtections, TheGroupIsKeptWhereTheOwnerCannotBe) {
    SKIP_UNLESS_ROOT("save as other users");
    const struct {
        const char* name;
        gid_t fileGroup;
        mode_t mode;
        bool replaced;
    } cases[] = {{"member of the file's group", 100, 0664, true},
                 {"not a member", 101, 0666, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string path = dir.file("shared.wav");
        writeBytes(path, ramp(300));
        ASSERT_EQ(chown(path.c_str(), kNobody, c.fileGroup), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const ino_t before = inodeOf(path);
        EXPECT_EQ(
            saveInChild(recordOf(kRunFormat, noise(500)), path, becomeUser(65533, 65533, {100})),
            1);
        EXPECT_EQ(readBytes(path), runFile(noise(500)));
        const struct stat st = statOf(path);
        EXPECT_EQ(st.st_gid, c.fileGroup);
        EXPECT_EQ(st.st_uid, c.replaced ? 65533u : kNobody);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_ino != before, c.replaced);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"shared.wav"});
    }
}

std::map<std::string, std::string> attributesOf(const std::string& path) {
    std::map<std::string, std::string> all;
    std::string names(4096, '\0');
    const ssize_t len = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; at < len;
         at += static_cast<ssize_t>(std::strlen(names.c_str() + at)) + 1) {
        std::string value(4096, '\0');
        const ssize_t n = lgetxattr(path.c_str(), names.c_str() + at, value.data(), value.size());
        value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        all[names.c_str() + at] = value;
    }
    return all;
}

// A POSIX access ACL as the kernel stores it in system.posix_acl_access: version 2, then
// (tag, permissions, id) entries sorted by tag.
Bytes aclGranting(uid_t user, int userPerms, int groupPerms, int maskPerms) {
    const std::uint32_t none = 0xFFFFFFFF;
    return cat({le(2, 4), le(0x01, 2), le(6, 2), le(none, 4), le(0x02, 2), le(userPerms, 2),
                le(user, 4), le(0x04, 2), le(groupPerms, 2), le(none, 4), le(0x10, 2),
                le(maskPerms, 2), le(none, 4), le(0x20, 2), le(0, 2), le(none, 4)});
}

// Extended attributes and an ACL come over to the replacement unchanged, and with them
// the permission bits the ACL's mask sets: a named user keeps write, the group does
// not gain it.
TEST(WavSaveProtections, AttributesAndAclsAreKept) {
    ScratchDir dir;
    const std::string path = dir.file("tagged.wav");
    writeBytes(path, ramp(10));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const Bytes acl = aclGranting(kNobody, 6, 4, 6);
    if (setxattr(path.c_str(), "user.modifreq.origin", "tone", 4, 0) != 0 ||
        setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no user attributes or ACLs on " << dir.path() << " ("
                     << std::strerror(errno) << ")";
    }
    const std::map<std::string, std::string> before = attributesOf(path);
    const mode_t mode = modeOf(path);
    ASSERT_EQ(mode, 0660u);  // the group bits show the ACL's mask
    const ino_t inode = inodeOf(path);
    saveQuietly(recordOf(kRunFormat, noise(700)), path);
    EXPECT_NE(inodeOf(path), inode);
    EXPECT_EQ(readBytes(path), runFile(noise(700)));
    EXPECT_EQ(attributesOf(path), before);
    EXPECT_EQ(modeOf(path), mode);
}

// A new name gets what an ordinary create gives it beside: in a directory with a
// default ACL, the mode and the ACL the kernel derives from it whatever the umask (a
// user the ACL lets write keeps write), elsewhere 0666 less the umask. Also where the
// saver may search the directory but not read it (0300), whose ACL is read through a
// path descriptor.
TEST(WavSaveProtections, ANewNameGetsTheModeAndAclOfAnOrdinaryCreate) {
    const struct {
        const char* name;
        bool defaultAcl;
        mode_t umask;
        uid_t saver;  // nobody: in a 0300 directory of nobody's
    } cases[] = {{"a default ACL, umask 022", true, 022, 0},
                 {"a default ACL, umask 077", true, 077, 0},
                 {"no default ACL, umask 027", false, 027, 0},
                 {"a default ACL, unreadable directory", true, 022, kNobody}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string where = dir.path();
        if (c.saver != 0) {
            SKIP_UNLESS_ROOT("save as another user (the other cases ran)");
            ASSERT_EQ(chmod(where.c_str(), 0711), 0);
            where = dir.file("inbox");
            std::filesystem::create_directory(where);
            ASSERT_EQ(chown(where.c_str(), c.saver, c.saver), 0);
            ASSERT_EQ(chmod(where.c_str(), 0300), 0);
        }
        if (c.defaultAcl) {
            const Bytes acl = aclGranting(1234, 6, 4, 6);
            if (setxattr(where.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) !=
                0) {
                GTEST_SKIP() << "no default ACLs on " << where << " (" << std::strerror(errno)
                             << ")";
            }
        }
        const std::string ordinary = where + "/ordinary", fresh = where + "/new.wav";
        const int status = saveInChild(recordOf(kRunFormat, ramp(10)), fresh, [&] {
            const bool become = c.saver == 0 || becomeUser(c.saver, c.saver)();
            umask(c.umask);
            const int fd = open(ordinary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            return become && fd >= 0 && close(fd) == 0;
        });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(readBytes(fresh), runFile(ramp(10)));
        EXPECT_EQ(modeOf(fresh), modeOf(ordinary));
        EXPECT_EQ(attributesOf(fresh), attributesOf(ordinary));
    }
}

// A file capability, which the kernel strips on any write of the file, is no reason to
// write in place: the file is replaced like any other, and ends as an in-place write
// would leave it, without the capability.
TEST(WavSaveProtections, AFileCapabilityIsNoReasonToWriteInPlace) {
    SKIP_UNLESS_ROOT("set a file capability and save as another user");
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.file("capable.wav");
    writeBytes(path, ramp(10));
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // VFS_CAP_REVISION_2: CAP_NET_BIND_SERVICE permitted.
    const Bytes cap = cat({le(0x02000000, 4), le(1u << 10, 4), le(0, 4), le(0, 4), le(0, 4)});
    if (setxattr(path.c_str(), "security.capability", cap.data(), cap.size(), 0) != 0) {
        GTEST_SKIP() << "cannot set a file capability here (" << std::strerror(errno) << ")";
    }
    const ino_t inode = inodeOf(path);
    EXPECT_EQ(saveInChild(recordOf(kRunFormat, noise(400)), path, becomeUser(kNobody, kNobody)), 1);
    EXPECT_NE(inodeOf(path), inode);
    EXPECT_EQ(readBytes(path), runFile(noise(400)));
    EXPECT_EQ(attributesOf(path).count("security.capability"), 0u);
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"capable.wav"});
}

// The replacement takes the old file's whole mode, set-id and sticky bits included,
// whoever saves: root over another user's file (whose owner it gives back, which
// would clear them if done after), and the owner over its own.
TEST(WavSaveProtections, SetIdAndStickyBitsAreKept) {
    SKIP_UNLESS_ROOT("save another user's files and as another user");
    const struct {
        mode_t mode;
        bool byOwner;  // saved by its owner, else by root
    } cases[] = {{04755, false}, {02750, false}, {06711, false}, {01644, false},
                 {04700, true},  {02775, true},  {01600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.byOwner ? " by owner" : ""));
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string path = dir.file("setid.wav");
        writeBytes(path, ramp(10));
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const ino_t inode = inodeOf(path);
        const WavData record = recordOf(kRunFormat, noise(300));
        if (c.byOwner) {
            EXPECT_EQ(saveInChild(record, path, becomeUser(kNobody, kNobody)), 1);
        } else {
            saveQuietly(record, path);
        }
        const struct stat st = statOf(path);
        EXPECT_NE(st.st_ino, inode);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
        EXPECT_EQ(readBytes(path), runFile(noise(300)));
    }
}

// Written in place (a file with a second name), the save reserves the new size before
// its first byte: a full disk (a small tmpfs, a small ext4, which keeps what part of the
// reservation it could make) or a file-size limit fails the save with both names still
// holding the old bytes.
TEST(WavSaveProtections, InPlaceWritesKeepTheOldFileWithoutRoom) {
    const struct {
        const char* name;
        const char* disk;  // nullptr: ulimit -f
    } cases[] = {{"ulimit -f", nullptr}, {"a full tmpfs", "tmpfs"}, {"a full ext4", "ext4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        std::string where = dir.path();
        std::unique_ptr<Mount> disk;
        if (c.disk != nullptr) {
            SKIP_UNLESS_ROOT("mount a small file system (the ulimit -f case ran)");
            where = dir.file("mnt");
            std::filesystem::create_directory(where);
            if (std::strcmp(c.disk, "tmpfs") == 0) {
                disk = std::make_unique<Mount>("tmpfs", where, "tmpfs", 0, "size=128k");
            } else {
                const std::string image = dir.file("ext4.img");
                const std::string mkfs = "mkfs.ext4 -q -F " + image + " 8M > /dev/null 2>&1";
                if (std::system(mkfs.c_str()) != 0) {
                    GTEST_SKIP() << "mkfs.ext4 cannot make an ext4 image here (the other "
                                    "cases ran)";
                }
                std::string device;
                const int loop = attachLoop(image, device);
                if (loop < 0) {
                    GTEST_SKIP() << "no loop device here (" << std::strerror(errno)
                                 << "; the other cases ran)";
                }
                disk = std::make_unique<Mount>(device.c_str(), where, "ext4", 0, nullptr);
                close(loop);
            }
            if (!disk->ok()) {
                GTEST_SKIP() << "cannot mount a " << c.disk << " here (" << disk->why()
                             << "; the other cases ran)";
            }
        }
        const std::string path = where + "/out.wav", second = where + "/second.wav";
        const Bytes old = runFile(ramp(40000));
        writeBytes(path, old);
        ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
        if (c.disk != nullptr) {
            // Every block taken, up to the last.
            const int filler = open((where + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(filler, 0);
            const Bytes block(4096, 0x5A);
            while (write(filler, block.data(), block.size()) > 0) {
            }
            while (write(filler, block.data(), 1) > 0) {
            }
            close(filler);
        }
        const WavData record = recordOf(kRunFormat, noise(3000000));
        const int status =
            c.disk != nullptr ? saveCaptured(record, path).status : saveInChild(record, path, [] {
                const struct rlimit limit = {60000, 60000};
                return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
            });
        EXPECT_EQ(status, -3);
        EXPECT_EQ(readBytes(path), old);
        EXPECT_EQ(readBytes(second), old);
    }
}

// With no descriptor left for the directory (ulimit -n), the save fails and the old
// file stays as it was: never a fallback to writing in place.
TEST(WavSave, TooFewDescriptorsKeepTheOldFile) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    const Bytes old = runFile(ramp(5000));
    writeBytes(path, old);
    const ino_t inode = inodeOf(path);
    const int status = saveInChild(recordOf(kRunFormat, noise(9000)), path, [] {
        // A first use of std::cerr before the limit: UndefinedBehaviorSanitizer checks
        // an object's type once, through a pipe, which the limit would not leave room for.
        std::cerr.flush();
        // Room for the target's descriptor, none for the directory's.
        const int free = dup(0);
        close(free);
        const struct rlimit limit = {static_cast<rlim_t>(free) + 1, static_cast<rlim_t>(free) + 1};
        return free >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    });
    EXPECT_EQ(status, -3);
    EXPECT_EQ(readBytes(path), old);
    EXPECT_EQ(inodeOf(path), inode);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// The inode flags chattr sets on a file come over to its replacement.
TEST(WavSaveProtections, InodeFlagsAreCarriedOver) {
    ScratchDir dir;
    const std::string path = dir.file("flagged.wav");
    writeBytes(path, ramp(10));
    const auto flagsOf = [](const std::string& p) {
        const int fd = open(p.c_str(), O_RDONLY);
        int flags = -1;
        if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            flags = -1;
        }
        close(fd);
        return flags;
    };
    const int wanted = FS_NODUMP_FL | FS_NOATIME_FL;
    {
        const int fd = open(path.c_str(), O_RDONLY);
        int flags = flagsOf(path) | wanted;
        const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        close(fd);
        if (!set) {
            GTEST_SKIP() << "no inode flags on " << dir.path() << " (" << std::strerror(errno)
                         << ")";
        }
    }
    const ino_t inode = inodeOf(path);
    saveQuietly(recordOf(kRunFormat, noise(500)), path);
    EXPECT_NE(inodeOf(path), inode);
    EXPECT_EQ(flagsOf(path) & wanted, wanted);
    EXPECT_EQ(readBytes(path), runFile(noise(500)));
}

// A directory whose entries can be added but never removed (chattr +a): an existing
// file is written in place, as no rename can replace it, and a new name is linked in;
// either way nothing is left beside it that could not be removed. Also where the saver
// may search the directory but not read it (0300), so that the flag is seen without
// a descriptor open for reading.
TEST(WavSaveProtections, AnAppendOnlyDirectoryIsWrittenInPlace) {
    SKIP_UNLESS_ROOT("set the append-only flag");
    const struct {
        const char* name;
        uid_t saver;
        mode_t mode;
    } cases[] = {{"a readable directory", 0, 0755},
                 {"a directory its user may search but not read", kNobody, 0300}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
        const std::string sub = dir.file("log"), path = sub + "/out.wav";
        std::filesystem::create_directory(sub);
        writeBytes(path, ramp(10));
        ASSERT_EQ(chown(sub.c_str(), c.saver, c.saver), 0);
        ASSERT_EQ(chown(path.c_str(), c.saver, c.saver), 0);
        ASSERT_EQ(chmod(sub.c_str(), c.mode), 0);
        const auto setAppendOnly = [&](bool on) {
            const int fd = open(sub.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
            flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
            done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
            const int why = errno;
            close(fd);
            errno = why;
            return done;
        };
        if (!setAppendOnly(true)) {
            GTEST_SKIP() << "no append-only directories on " << dir.path() << " ("
                         << std::strerror(errno) << ")";
        }
        const ino_t inode = inodeOf(path);
        const auto save = [&](const WavData& record, const std::string& name) {
            return saveInChild(record, name, becomeUser(c.saver, c.saver));
        };
        const int existing = save(recordOf(kRunFormat, noise(800)), path);
        const int fresh = save(recordOf(kRunFormat, noise(900)), sub + "/new.wav");
        const std::vector<std::string> names = namesIn(sub);
        EXPECT_TRUE(setAppendOnly(false));
        EXPECT_EQ(existing, 1);
        EXPECT_EQ(fresh, 1);
        EXPECT_EQ(inodeOf(path), inode);
        EXPECT_EQ(readBytes(path), runFile(noise(800)));
        EXPECT_EQ(readBytes(sub + "/new.wav"), runFile(noise(900)));
        EXPECT_EQ(names, (std::vector<std::string>{"new.wav", "out.wav"}));
    }
}

// No rename can replace a bind-mounted file: save writes through it in place.
TEST(WavSaveProtections, ABindMountedFileIsWrittenInPlace) {
    SKIP_UNLESS_ROOT("bind-mount a file");
    ScratchDir dir;
    const std::string source = dir.file("source.wav"), target = dir.file("target.wav");
    writeBytes(source, ramp(2000));
    writeBytes(target, ramp(10));
    const Mount bind(source.c_str(), target, "none", MS_BIND, nullptr);
    if (!bind.ok()) {
        GTEST_SKIP() << "cannot bind-mount here (" << bind.why() << ")";
    }
    saveQuietly(recordOf(kRunFormat, noise(300)), target);
    EXPECT_EQ(readBytes(source), runFile(noise(300)));
    EXPECT_EQ(readBytes(target), runFile(noise(300)));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"source.wav", "target.wav"}));
}

// A caller's stdout buffer, as stdio keeps one: what it holds goes to descriptor 1 when
// it is full.
class FlushWhenFull : public std::streambuf {
  public:
    explicit FlushWhenFull(std::size_t size) : size_(size) {}

  protected:
    int overflow(int c) override {
        pending_ += static_cast<char>(c);
        if (pending_.size() == size_) {
            static_cast<void>(::write(1, pending_.data(), pending_.size()));
            pending_.clear();
        }
        return c;
    }

  private:
    std::size_t size_;
    std::string pending_;
};

// With standard output closed, the files save opens never get its descriptor: text
// pending for std::cout, sent out when save's own lines fill the buffer, never lands
// in the file.
TEST(WavSave, ClosedStandardStreamsNeverReceiveTheFile) {
    const struct {
        const char* name;
        bool existing;
    } cases[] = {{"new file", false}, {"replaced file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("out.wav");
        if (c.existing) {
            writeBytes(path, ramp(20));
        }
        std::cout.flush();
        const pid_t pid = fork();
        if (pid == 0) {
            close(1);
            // One byte short of full with the "Save file:" line: the format code that
            // save prints while its file is open sends it out.
            const std::string line = "Save file: \"" + path + "\"\n\n";
            FlushWhenFull pending(8192);
            std::cout.rdbuf(&pending);
            std::cout << std::string(8192 - line.size() - 1, 'x');
            const int status = recordOf(kRunFormat, noise(5000)).save(path.c_str());
            _exit(status == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(readBytes(path), runFile(noise(5000)));
    }
}

// File names in the trace: printable characters (UTF-8 included) as they are but the
// backslash and the double quote (\\ and \"), every other byte as \xNN, so that a name
// can neither move the terminal, nor forge a trace line, nor look like another name.
TEST(WavSave, NamesAreEscapedInSaveAndLoadLines) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"plain name.wav", "plain name.wav"},
        {"new\nline.wav", "new\\x0Aline.wav"},
        // What an escape looks like, written out, is not the escaped byte.
        {"new\\x0Aline.wav", "new\\\\x0Aline.wav"},
        {"say \"hi\".wav", "say \\\"hi\\\".wav"},
        {"esc\x1b[2J.wav", "esc\\x1B[2J.wav"},
        {"del\x7f.wav", "del\\x7F.wav"},
        {"caf\xc3\xa9 \xe2\x99\xaa.wav", "caf\xc3\xa9 \xe2\x99\xaa.wav"},
        {"csi\xc2\x9b.wav", "csi\\xC2\\x9B.wav"},
        {"cut\xc3.wav", "cut\\xC3.wav"},
        {"overlong\xc0\xaf.wav", "overlong\\xC0\\xAF.wav"},
        {"latin1\xe9.wav", "latin1\\xE9.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ScratchDir dir;
        const std::string path = dir.file(c.name);
        const Captured saved = saveCaptured(recordOf(kRunFormat, ramp(4)), path);
        EXPECT_EQ(saved.status, 1);
        EXPECT_EQ(saved.out, "Save file: \"" + dir.path() + "/" + c.shown + "\"\n\n1\n");
        WavData back;
        const Captured loaded = loadCaptured(back, path);
        EXPECT_EQ(loaded.status, 1);
        EXPECT_EQ(loaded.out.substr(0, loaded.out.find('\n')),
                  "Load file: \"" + dir.path() + "/" + c.shown + "\"");
    }
}

// Killed at any moment, a save leaves the old file or the new one whole, and nothing
// beside it.
TEST(WavSave, AKilledSaveLeavesNothingBehind) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    saveQuietly(recordOf(kRunFormat, ramp(1000)), path);
    const WavData big = recordOf(kRunFormat, noise(32 << 20));
    const Bytes oldFile = runFile(ramp(1000));
    for (int delayMs : {1, 5, 20, 60}) {
        SCOPED_TRACE(delayMs);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            _exit(big.save(path.c_str()) == 1 ? 0 : 1);
        }
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const Bytes now = readBytes(path);
        EXPECT_TRUE(now == oldFile || now.size() == 44 + (32u << 20)) << now.size();
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
        saveQuietly(recordOf(kRunFormat, ramp(1000)), path);
    }
}

// A process holding `path` open with a lock of `type` (F_WRLCK: a save in progress;
// F_RDLCK: a reader) until destroyed; with `as`, the process is that user.
class LockHolder {
  public:
    LockHolder(const std::string& path, short type, uid_t as = 0) {
        if (pipe(ready_) != 0 || pipe(release_) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (as != 0 && (setgroups(0, nullptr) != 0 || setgid(as) != 0 || setuid(as) != 0)) {
                _exit(1);
            }
            const int fd = open(path.c_str(), type == F_WRLCK ? O_WRONLY : O_RDONLY);
            struct flock lock {};
            lock.l_type = type;
            char c = 0;
            if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0 || write(ready_[1], "r", 1) != 1 ||
                read(release_[0], &c, 1) < 0) {
                _exit(1);
            }
            _exit(0);
        }
        char c = 0;
        held_ = read(ready_[0], &c, 1) == 1;
    }
    ~LockHolder() {
        static_cast<void>(write(release_[1], "x", 1));
        waitpid(pid_, nullptr, 0);
        for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
            close(fd);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }

  private:
    int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

// What a killed save may leave (its named file, where no unnamed one can be made) is
// removed by the next save of the same target, but only when it is the same user's
// and no save holds it: another save's work in progress (write-locked) stays, a
// leftover another user holds open and read-locked goes, and names of the user's
// own making that merely look alike stay.
TEST(WavSave, LeftoversOfKilledSavesAreRemovedOthersWorkIsNot) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("out.wav");
    writeBytes(path, ramp(10));
    const std::string dead = dir.file(".out.wav.wavsave-k1ll3dxx"),
                      busy = dir.file(".out.wav.wavsave-w0rk1ngx"),
                      pinned = dir.file(".out.wav.wavsave-p1nn3dxx");
    const std::string unlike = dir.file(".out.wav.wavsave-short"),
                      upper = dir.file(".out.wav.wavsave-K1LL3DXX"),
                      other = dir.file(".other.wav.wavsave-k1ll3dxx");
    // The user's own copies, named as people name them.
    const std::string copy = dir.file(".out.wav.original"), dated = dir.file(".out.wav.20261224");
    for (const std::string& p : {dead, busy, pinned, unlike, upper, other, copy, dated}) {
        writeBytes(p, ramp(5));
    }
    const LockHolder save(busy, F_WRLCK);
    ASSERT_TRUE(save.held());
    std::vector<std::string> kept = {".other.wav.wavsave-k1ll3dxx",
                                     ".out.wav.wavsave-short",
                                     ".out.wav.wavsave-K1LL3DXX",
                                     ".out.wav.wavsave-w0rk1ngx",
                                     ".out.wav.original",
                                     ".out.wav.20261224",
                                     "out.wav"};
    std::unique_ptr<LockHolder> reader;
    if (geteuid() == 0) {
        const std::string foreign = dir.file(".out.wav.wavsave-n0tm1nex");
        writeBytes(foreign, ramp(5));
        ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
        kept.push_back(".out.wav.wavsave-n0tm1nex");
        // Killed after its mode was set: readable by all, held by another user.
        ASSERT_EQ(chmod(pinned.c_str(), 0644), 0);
        reader = std::make_unique<LockHolder>(pinned, F_RDLCK, kNobody);
        ASSERT_TRUE(reader->held());
    } else {
        ASSERT_EQ(unlink(pinned.c_str()), 0);
    }
    std::sort(kept.begin(), kept.end());
    saveQuietly(recordOf(kRunFormat, ramp(100)), path);
    EXPECT_EQ(readBytes(path), runFile(ramp(100)));
    EXPECT_EQ(namesIn(dir.path()), kept);
    EXPECT_EQ(readBytes(busy), ramp(5));
}

// Eight processes saving the same name over and over while another loads it: every
// save succeeds (one that finds another's file in place of the old one judges it and
// goes on), every load sees one complete file, and nothing is left beside it.
TEST(WavSave, ConcurrentSavesAllSucceed) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    constexpr int kSavers = 8, kSaves = 25;
    const auto samples = [](int who) {
        Bytes b = noise(20000);
        b[0] = static_cast<unsigned char>(who);
        return b;
    };
    saveQuietly(recordOf(kRunFormat, samples(0)), path);
    std::vector<pid_t> savers;
    for (int who = 1; who <= kSavers; who++) {
        const pid_t pid = fork();
        if (pid == 0) {
            WavData::setTrace(nullptr);
            const WavData record = recordOf(kRunFormat, samples(who));
            int failed = 0;
            for (int i = 0; i < kSaves; i++) {
                failed += record.save(path.c_str()) != 1;
            }
            _exit(failed);
        }
        savers.push_back(pid);
    }
    int loads = 0, torn = 0;
    int failures = 0;
    for (std::size_t left = savers.size(); left > 0;) {
        WavData back;
        std::ostringstream trace;
        std::ostream* before = WavData::setTrace(&trace);
        const int status = back.load(path.c_str());
        WavData::setTrace(before);
        loads++;
        torn += status != 1 || back.datasize != 20000 ||
                samplesOf(back) != samples(back.data == nullptr ? 0 : back.data[0]);
        int exitStatus = 0;
        for (pid_t& pid : savers) {
            if (pid > 0 && waitpid(pid, &exitStatus, WNOHANG) == pid) {
                failures += WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : kSaves;
                pid = -1;
                left--;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0) << "of " << loads << " loads";
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});
}

// A signal whose handler does not restart system calls (no SA_RESTART) arrives every
// millisecond while save writes into a FIFO drained slowly, or load reads one filled
// slowly: each interrupted read, write or open is resumed, and no byte is lost.
class Interrupted : public testing::Test {
  protected:
    static void count(int) { signals = signals + 1; }
    void SetUp() override {
        signals = 0;
        struct sigaction sa {};
        sa.sa_handler = count;
        sa.sa_flags = 0;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &sa, &old_), 0);
        fifo_ = dir_.file("fifo");
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override {
        stopTimer();
        sigaction(SIGALRM, &old_, nullptr);
    }
    static void startTimer() {
        const struct itimerval every = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    static void stopTimer() {
        const struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    static void reap(pid_t pid) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    static volatile sig_atomic_t signals;
    ScratchDir dir_;
    std::string fifo_;
    struct sigaction old_ {};
};
volatile sig_atomic_t Interrupted::signals = 0;

TEST_F(Interrupted, SaveIntoASlowFifoLosesNothing) {
    const std::string copy = dir_.file("copy.wav");
    const pid_t reader = fork();
    if (reader == 0) {
        const int in = open(fifo_.c_str(), O_RDONLY);
        const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        unsigned char buf[8192];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            if (write(out, buf, static_cast<std::size_t>(n)) != n) {
                _exit(1);
            }
            usleep(1000);
        }
        _exit(n == 0 && close(out) == 0 ? 0 : 1);
    }
    startTimer();
    const Captured r = saveCaptured(recordOf(kRunFormat, noise(400000)), fifo_);
    stopTimer();
    reap(reader);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(readBytes(copy), runFile(noise(400000)));
    EXPECT_GT(signals, 20);
}

TEST_F(Interrupted, LoadFromASlowFifoLosesNothing) {
    const Bytes file = runFile(noise(400000));
    const pid_t writer = fork();
    if (writer == 0) {
        const int out = open(fifo_.c_str(), O_WRONLY);
        for (std::size_t at = 0; at < file.size(); at += 8192) {
            const std::size_t n = std::min<std::size_t>(8192, file.size() - at);
            if (write(out, file.data() + at, n) != static_cast<ssize_t>(n)) {
                _exit(1);
            }
            usleep(1000);
        }
        _exit(0);
    }
    startTimer();
    WavData rec;
    const Captured r = loadCaptured(rec, fifo_);
    stopTimer();
    reap(writer);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(samplesOf(rec), noise(400000));
    EXPECT_GT(signals, 20);
}

}  // namespace
