#include "replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace replace {

namespace {

// Descriptors 0, 1 and 2 belong to the standard streams, even when the caller has
// closed one: a file of the unit given one of them is moved above, so that text meant
// for the stream can never land in the file.
int aboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

// close, keeping errno; for descriptors through which nothing was written.
void closeQuietly(int fd) {
    if (fd >= 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

// Linux releases the descriptor even when close reports an error, so it is never
// retried; an interrupted close may have lost a write-back error and counts as failed.
bool closeChecked(int fd) {
    return ::close(fd) == 0;
}

// The directory part of a path, with its slash ("" for a bare name).
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Finds in `target` the file a name finally designates, following symlinks one by one
// (a relative link is read from the link's directory). Only a guess of where the file
// the open gave lives: the entry found there is checked against it before anything is
// renamed. False when the name gives no path to replace: a link of /proc (/dev/stdout,
// /dev/fd/N) designates an open file rather than a path, and a link that cannot be read
// or loops gives none.
bool throughLinks(const std::string& name, std::string& target) {
    target = name;
    for (int hops = 0; hops < 40; hops++) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return true;
        }
        const std::string dir = directoryOf(target);
        struct statfs fs;
        if (statfs(dir.empty() ? "." : dir.c_str(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
            return false;
        }
        // The link's size as lstat saw it may have changed since: a buffer for any.
        std::string link(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), PATH_MAX) + 1,
                         '\0');
        const ssize_t len = readlink(target.c_str(), link.data(), link.size());
        if (len <= 0 || static_cast<std::size_t>(len) >= link.size()) {
            return false;
        }
        link.resize(static_cast<std::size_t>(len));
        target = link[0] == '/' ? link : dir + link;
    }
    return false;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory opened for what save does with it: read (leftovers) and flushed. Where it may be
// searched but not read, a path descriptor serves for the rest; `readable` says which.
int openDirectory(const std::string& dirName, bool& readable) {
    const char* name = dirName.empty() ? "." : dirName.c_str();
    int dir = openFile(AT_FDCWD, name, O_RDONLY | O_DIRECTORY);
    readable = dir >= 0;
    if (dir < 0 && errno == EACCES) {
        dir = openFile(AT_FDCWD, name, O_PATH | O_DIRECTORY);
    }
    return dir;
}

// Whether entry `base` of `dir`, not followed if it is a link, is the file `old`.
// False with errno 0 when it is another or none, with errno set when statx failed
// otherwise.
bool entryIs(int dir, const std::string& base, const struct stat& old) {
    struct statx entry;
    if (statx(dir, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &entry) != 0) {
        if (errno == ENOENT) {
            errno = 0;
        }
        return false;
    }
    errno = 0;
    return makedev(entry.stx_dev_major, entry.stx_dev_minor) == old.st_dev &&
           entry.stx_ino == old.st_ino;
}

// The facts of rule 4 for the file `old` under `base` in `dir`, the entry already
// checked to be it. Mount points are told by mount id where the kernel gives one (5.8
// on), else by device. The directory's append-only flag comes from statx, which gives
// it through a path descriptor too (a directory that may be searched but not read).
Facts factsOf(int dir, const std::string& base, const struct stat& old) {
    Facts f;
    f.regular = S_ISREG(old.st_mode);
    f.links = old.st_nlink;
    constexpr unsigned kWanted = STATX_MODE | STATX_UID | STATX_MNT_ID;
    struct statx entry, parent;
    if (statx(dir, base.c_str(), AT_SYMLINK_NOFOLLOW, kWanted, &entry) != 0 ||
        statx(dir, "", AT_EMPTY_PATH, kWanted, &parent) != 0) {
        f.err = errno;
        return f;
    }
    f.mountPoint = (entry.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0
                       ? entry.stx_mnt_id != parent.stx_mnt_id
                       : makedev(entry.stx_dev_major, entry.stx_dev_minor) !=
                             makedev(parent.stx_dev_major, parent.stx_dev_minor);
    const uid_t me = geteuid();
    f.sticky =
        (parent.stx_mode & S_ISVTX) != 0 && me != 0 && me != old.st_uid && me != parent.stx_uid;
    f.appendOnly = (parent.stx_attributes & STATX_ATTR_APPEND) != 0;
    return f;
}

// Eight letters or digits, unpredictable where the kernel gives random bytes; the
// exclusive create is what makes the name safe, this only keeps names apart.
// Without them, the clock, the process and the attempt's number are mixed.
std::string randomSuffix(int attempt) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^
                            (static_cast<std::uint64_t>(getpid()) << 32) ^
                            (static_cast<std::uint64_t>(attempt) << 48);
        for (unsigned char& b : bytes) {
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string suffix;
    for (unsigned char b : bytes) {
        suffix += kDigits[b % (sizeof kDigits - 1)];
    }
    return suffix;
}

// A replacement's name beside its target: ".<base>.wavsave-<eight letters or digits>".
// The marker keeps apart the user's own copies (".take.wav.original", ".take.wav.20261224"),
// which removeLeftovers must never take for a killed save's. Base is cut short where
// the whole would be longer than the directory allows, so that any name the user may
// write can be saved.
constexpr std::size_t kSuffixLength = 8;
constexpr char kMarker[] = ".wavsave-";

std::string replacementPrefix(int dir, const std::string& base) {
    const long longest = fpathconf(dir, _PC_NAME_MAX);
    const std::size_t room = static_cast<std::size_t>(longest > 0 ? longest : NAME_MAX);
    const std::size_t around = 1 + (sizeof kMarker - 1) + kSuffixLength;
    std::string prefix = ".";
    prefix.append(base, 0, room > around ? room - around : 0);
    prefix += kMarker;
    return prefix;
}

bool replacementName(const std::string& entry, const std::string& prefix) {
    if (entry.size() != prefix.size() + kSuffixLength || entry.compare(0, prefix.size(), prefix)) {
        return false;
    }
    return std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// A lock on the whole file, owned by the open file description.
struct flock wholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// A save holds a write lock on its replacement from the moment the file exists, while
// it is still 0600: a write lock needs the file open for writing, and it excludes every
// other lock, so no reader of another user can hold one before it or instead of it.
bool lockForWriting(int fd) {
    struct flock lock = wholeFile(F_WRLCK);
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether no save holds fd's file: no write lock is held on it. A read lock of our own
// then keeps a save that has just created the file from taking it (its lock fails and
// it makes another), while the read locks of others, which say nothing of saves, do
// not keep the leftover from being removed.
bool noSaveHolds(int fd) {
    struct flock held = wholeFile(F_WRLCK);
    struct flock mine = wholeFile(F_RDLCK);
    return fcntl(fd, F_OFD_GETLK, &held) == 0 && held.l_type != F_WRLCK &&
           fcntl(fd, F_OFD_SETLK, &mine) == 0;
}

// Removes what killed saves left in `dir` under the replacement names of `prefix`: the
// replacements of this user (the effective one) that no save holds any more. A save in
// progress holds its replacement's write lock from the moment the file exists; a save
// that finds its fresh file gone starts another.
void removeLeftovers(int dir, const std::string& prefix) {
    const int list = openFile(dir, ".", O_RDONLY | O_DIRECTORY);
    DIR* entries = list >= 0 ? fdopendir(list) : nullptr;
    if (entries == nullptr) {
        closeQuietly(list);
        return;
    }
    while (const struct dirent* e = readdir(entries)) {
        struct stat named, opened;
        if (!replacementName(e->d_name, prefix) ||
            fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != geteuid() || named.st_nlink != 1) {
            continue;
        }
        const int fd = openFile(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            continue;
        }
        if (noSaveHolds(fd) && fstat(fd, &opened) == 0 &&
            fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, opened)) {
            unlinkat(dir, e->d_name, 0);
        }
        ::close(fd);
    }
    const int saved = errno;
    closedir(entries);
    errno = saved;
}

// Fills `out` through a call of the getxattr family: the size first, then the bytes,
// again if they grew in between. False when the call fails.
template <typename Call>
bool fetch(std::string& out, Call call) {
    for (;;) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0) {
            return false;
        }
        out.resize(static_cast<std::size_t>(size));
        const ssize_t n = size == 0 ? 0 : call(out.data(), out.size());
        if (n >= 0) {
            out.resize(static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
    }
}

// The permissions a directory's default ACL lets a new file have, as the kernel
// derives them when it creates one: the owner's entry, the mask's (the group's without
// a mask) and the others'. False where the directory has none (or it cannot be read).
// The attribute is a 4-byte version (2), then 8-byte entries: tag (2), permissions (2),
// id (4), little-endian.
bool defaultAclAllows(int dir, mode_t& allowed) {
    std::string acl;
    const auto read = [&acl](const auto& call) {
        return fetch(acl, [&call](char* b, std::size_t n) {
            return call("system.posix_acl_default", b, n);
        });
    };
    // A path descriptor has no attributes of its own to read: through /proc then.
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    if (!read([dir](const char* name, char* b, std::size_t n) {
            return fgetxattr(dir, name, b, n);
        }) &&
        (errno != EBADF || !read([&self](const char* name, char* b, std::size_t n) {
             return getxattr(self.c_str(), name, b, n);
         }))) {
        return false;
    }
    const auto at = [&acl](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(acl[i])) |
               static_cast<unsigned>(static_cast<unsigned char>(acl[i + 1])) << 8;
    };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || at(0) != 2) {
        return false;
    }
    unsigned user = 0, group = 0, mask = 0, other = 0;
    bool masked = false;
    for (std::size_t e = 4; e < acl.size(); e += 8) {
        const unsigned perms = at(e + 2) & 7;
        switch (at(e)) {
            case 0x01:
                user = perms;
                break;
            case 0x04:
                group = perms;
                break;
            case 0x10:
                mask = perms, masked = true;
                break;
            case 0x20:
                other = perms;
                break;
            default:
                break;
        }
    }
    allowed = static_cast<mode_t>(user << 6 | (masked ? mask : group) << 3 | other);
    return true;
}

// The mode a plain create of a new file in dir gets: 0666 as the directory's default
// ACL allows where it has one (the umask then does not apply), else 0666 less the
// umask, read from the kernel where it tells it (Linux 4.7 on), since setting it back
// and forth is not thread-safe.
mode_t newFileMode(int dir) {
    mode_t allowed = 0;
    if (defaultAclAllows(dir, allowed)) {
        return 0666 & allowed;
    }
    // Read through the unit's own open, whose descriptor is never 0, 1 or 2.
    std::string status;
    const int fd = openFile(AT_FDCWD, "/proc/self/status", O_RDONLY);
    char buffer[4096];
    ssize_t n = 0;
    while (fd >= 0 && ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        status.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    closeQuietly(fd);
    const std::size_t line = status.find("\nUmask:");
    unsigned mask = 0;
    const bool found = line != std::string::npos &&
                       std::sscanf(status.c_str() + line + 1, "Umask: %o", &mask) == 1;
    if (!found) {
        mask = umask(022);
        umask(static_cast<mode_t>(mask));
    }
    return 0666 & ~static_cast<mode_t>(mask);
}

// What is being put in place of the target: a file written beside it, unnamed
// (O_TMPFILE) until complete, or named ".<base>.wavsave-<random>" from its creation
// where the file system has no unnamed files; 0600 until complete and write-locked all
// along, so that no other save takes it for a leftover.
struct Replacement {
    int dir = -1;
    int fd = -1;
    std::string name;  // its name in dir; empty while unnamed
};

void discard(Replacement& r) {
    const int saved = errno;
    if (!r.name.empty()) {
        unlinkat(r.dir, r.name.c_str(), 0);
        r.name.clear();
    }
    if (r.fd >= 0) {
        ::close(r.fd);
    }
    r.fd = -1;
    errno = saved;
}

// An unnamed file is named through /proc/self/fd (linking it by descriptor alone needs
// a privilege): without /proc, replacements are named from the start.
bool unnamedFilesCanBeNamed() {
    static const bool procMounted = access("/proc/self/fd", F_OK) == 0;
    return procMounted;
}

// False, with errno, when no file can be made in dir.
bool createReplacement(int dir, const std::string& prefix, Replacement& r) {
    r.dir = dir;
    r.fd = unnamedFilesCanBeNamed() ? openFile(dir, ".", O_TMPFILE | O_WRONLY, 0600) : -1;
    const bool unnamed = r.fd >= 0 || (unnamedFilesCanBeNamed() && errno != EOPNOTSUPP &&
                                       errno != EISDIR && errno != EINVAL);
    for (int attempt = 0; !unnamed && r.fd < 0 && attempt < 100; attempt++) {
        r.name = prefix + randomSuffix(attempt);
        r.fd = openFile(dir, r.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (r.fd < 0 && errno == EEXIST) {
            continue;
        }
        if (r.fd < 0) {
            break;
        }
        // Another save cleaning leftovers may hold the new file (the lock conflicts:
        // EAGAIN) or have removed it already; it is then that save's to remove, and
        // another name is tried.
        struct stat named, opened;
        const bool locked = lockForWriting(r.fd);
        const bool taken = !locked && errno == EAGAIN;
        const bool ours = locked && fstat(r.fd, &opened) == 0 &&
                          fstatat(dir, r.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
        const bool gone = locked && (ours ? !sameFile(named, opened) : errno == ENOENT);
        if (taken || gone) {
            ::close(r.fd);
            r.fd = -1;
            errno = EEXIST;
            continue;
        }
        if (!ours) {
            discard(r);
            return false;
        }
        break;
    }
    if (r.fd < 0) {
        r.name.clear();
        return false;
    }
    // No other process has an unnamed file open: the lock is free.
    return !unnamed || lockForWriting(r.fd);
}

// Copies every extended attribute of `from` (an ACL is one: system.posix_acl_access) to
// `to`, but a file capability, which the kernel removes on any write of the file. False
// when one cannot be read or set, unless `to` holds the same value already (a security
// label the kernel gives every new file).
bool copyAttributes(int from, int to) {
    std::string names;
    if (!fetch(names, [from](char* b, std::size_t n) { return flistxattr(from, b, n); })) {
        return errno == ENOTSUP;
    }
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        if (std::strcmp(name, "security.capability") == 0) {
            continue;
        }
        std::string value, present;
        const auto get = [name](int fd, std::string& v) {
            return fetch(v,
                         [fd, name](char* b, std::size_t n) { return fgetxattr(fd, name, b, n); });
        };
        if (!get(from, value)) {
            return false;
        }
        if ((!get(to, present) || present != value) &&
            fsetxattr(to, name, value.data(), value.size(), 0) != 0) {
            return false;
        }
    }
    return true;
}

// The inode flags a user may set on a file of theirs and that a replacement can carry:
// chattr's d, A, S, s, u, c, C (set while the file is empty, as it must be) and t.
constexpr int kCarriedFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL |
                              FS_COMPR_FL | FS_NOCOW_FL | FS_NOTAIL_FL;

// False, with errno, when the old file's flags cannot be set on the replacement; a file
// system without inode flags has none to carry.
bool copyFlags(int from, int to) {
    int flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0) {
        return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL;
    }
    int fresh = 0;
    if ((flags & kCarriedFlags) == 0 || ioctl(to, FS_IOC_GETFLAGS, &fresh) != 0) {
        return (flags & kCarriedFlags) == 0;
    }
    const int wanted = (fresh & ~kCarriedFlags) | (flags & kCarriedFlags);
    return wanted == fresh || ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0;
}

// Gives the replacement what the old file has, as an in-place write keeps it, but the
// mode (set once it is complete): owner and group (the group alone where the process
// may not give the file away), extended attributes and ACLs, inode flags. False, with
// errno saying why, when one of them cannot be reproduced.
bool takeOver(int old, const struct stat& st, int replacement) {
    struct stat fresh;
    if (fstat(replacement, &fresh) != 0) {
        return false;
    }
    if ((fresh.st_uid != st.st_uid || fresh.st_gid != st.st_gid) &&
        fchown(replacement, st.st_uid, st.st_gid) != 0 &&
        (errno != EPERM || fchown(replacement, static_cast<uid_t>(-1), st.st_gid) != 0)) {
        return false;
    }
    return copyAttributes(old, replacement) && copyFlags(old, replacement);
}

// Gives an unnamed replacement a name of its own, then closes it (a failed close may
// have lost written bytes), keeping its lock through a second descriptor. False, with
// errno, when either fails.
bool nameAndClose(Replacement& r, const std::string& prefix) {
    for (int attempt = 0; r.name.empty() && attempt < 100; attempt++) {
        const std::string name = prefix + randomSuffix(attempt);
        const std::string self = "/proc/self/fd/" + std::to_string(r.fd);
        if (linkat(AT_FDCWD, self.c_str(), r.dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            r.name = name;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (r.name.empty()) {
        return false;
    }
    const int lock = fcntl(r.fd, F_DUPFD_CLOEXEC, 3);
    if (lock < 0) {
        return false;
    }
    const bool closed = closeChecked(r.fd);
    r.fd = lock;
    return closed;
}

// The kernel's own refusals (rule 4): a permission, a privilege or a feature the
// process or the file system lacks. Anything else is a failure.
bool refusal(int err) {
    return err == EPERM || err == EACCES || err == ENOTSUP || err == EOPNOTSUPP || err == EROFS;
}

// Status of one try; kAgain: the name changed under the save, which starts again.
constexpr int kAgain = 2;
constexpr int kTries = 8;

// The new name `base` in dir, never replacing anything (rule 2).
int createNew(int dir, const std::string& base, const std::function<bool(int)>& write) {
    const std::string prefix = replacementPrefix(dir, base);
    removeLeftovers(dir, prefix);
    Replacement r;
    if (!createReplacement(dir, prefix, r)) {
        discard(r);
        // A directory that refuses new files refuses the name.
        return refusal(errno) ? -1 : -3;
    }
    struct stat made;
    if (!write(r.fd) || fstat(r.fd, &made) != 0 || fchmod(r.fd, newFileMode(dir)) != 0) {
        discard(r);
        return -3;
    }
    if (r.name.empty()) {
        // Linked in under the name, which never replaces (and, unlike a rename, needs
        // no entry removed: an append-only directory takes it); then closed, and the
        // name taken back should the close report lost bytes.
        const std::string self = "/proc/self/fd/" + std::to_string(r.fd);
        if (linkat(AT_FDCWD, self.c_str(), dir, base.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int status = errno == EEXIST ? kAgain : -3;
            discard(r);
            return status;
        }
        const bool closed = closeChecked(r.fd);
        r.fd = -1;
        if (!closed) {
            const int why = errno;
            if (entryIs(dir, base, made)) {
                unlinkat(dir, base.c_str(), 0);
            }
            errno = why;
            return -3;
        }
        return 1;
    }
    if (!nameAndClose(r, prefix)) {
        discard(r);
        return -3;
    }
    int named = renameat2(r.dir, r.name.c_str(), r.dir, base.c_str(), RENAME_NOREPLACE);
    if (named != 0 && errno == EINVAL) {
        // No RENAME_NOREPLACE on this file system: a link never replaces either.
        named = linkat(r.dir, r.name.c_str(), r.dir, base.c_str(), 0);
    } else if (named == 0) {
        r.name.clear();
    }
    const int status = named == 0 ? 1 : errno == EEXIST ? kAgain : -3;
    discard(r);
    return status;
}

// Rule 5: the descriptor the open gave, written over.
int writeInPlace(int fd, const struct stat& old, off_t size,
                 const std::function<bool(int)>& write) {
    if (S_ISREG(old.st_mode)) {
        int reserved;
        do {
            reserved = fallocate(fd, 0, 0, size);
        } while (reserved != 0 && errno == EINTR);
        // A file system that reserves nothing still writes, and fails as it would anyway.
        // One that runs out of room part-way (ext4) may have kept what it allocated and
        // grown the file: mode 0 changes no existing byte, so cutting the file back to
        // its old size gives the old file back whole.
        if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
            const int why = errno;
            struct stat now;
            if (fstat(fd, &now) == 0 && now.st_size != old.st_size) {
                ftruncate(fd, old.st_size);
            }
            errno = why;
            closeQuietly(fd);
            return -3;
        }
    }
    const bool written = write(fd) && (!S_ISREG(old.st_mode) || ftruncate(fd, size) == 0);
    if (!written) {
        closeQuietly(fd);
        return -3;
    }
    return closeChecked(fd) ? 1 : -3;
}

// Whether `now` may take the complete replacement made for `old`: a file of one name,
// with the owner, group and mode the replacement took.
bool alike(const struct stat& now, const struct stat& old) {
    return S_ISREG(now.st_mode) && now.st_nlink == 1 && now.st_uid == old.st_uid &&
           now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777);
}

// Rule 3: the file `old`, open as fd and checked to be entry `base` of dir, replaced.
// The decision's verdict when a step is refused.
int replaceFile(const char* path, int dir, bool readable, const std::string& base, int fd,
                struct stat old, off_t size, const std::function<bool(int)>& write, Facts& facts) {
    const std::string prefix = replacementPrefix(dir, base);
    removeLeftovers(dir, prefix);
    Replacement r;
    const auto stop = [&] {
        facts.err = errno;
        discard(r);
        return decide(facts).verdict == Verdict::InPlace ? writeInPlace(fd, old, size, write)
                                                         : (closeQuietly(fd), -3);
    };
    const auto give = [&](int status) {
        discard(r);
        closeQuietly(fd);
        return status;
    };
    if (!createReplacement(dir, prefix, r) || !takeOver(fd, old, r.fd)) {
        return stop();
    }
    if (!write(r.fd) || fdatasync(r.fd) != 0) {
        return give(-3);
    }
    if (!nameAndClose(r, prefix) || fchmod(r.fd, old.st_mode & 07777) != 0) {
        return stop();
    }
    // Another save may have put its file in the place of `old` meanwhile: the name is
    // judged again by an open, and the replacement goes over the file now there if that
    // file is the entry and is like the old one; else the save starts again.
    for (int again = 0; !entryIs(dir, base, old); again++) {
        if (errno != 0) {
            return give(-3);
        }
        // Not waiting, should a FIFO have been put there: it is no file to replace.
        const int now =
            again < kTries ? openFile(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_NONBLOCK) : -1;
        struct stat st;
        if (now < 0 || fstat(now, &st) != 0 || !alike(st, old)) {
            const bool refused = now < 0 && again < kTries && errno != ENOENT && errno != ENXIO;
            closeQuietly(now);
            return give(refused ? -1 : kAgain);
        }
        closeQuietly(fd);
        fd = now;
        old = st;
    }
    if (renameat(dir, r.name.c_str(), dir, base.c_str()) != 0) {
        return stop();
    }
    r.name.clear();
    // A directory that may be searched but not read cannot be flushed (rule 7).
    return give(!readable || fsync(dir) == 0 ? 1 : -3);
}

// One try of writeFile.
int tryOnce(const char* path, off_t size, const std::function<bool(int)>& write) {
    const std::string name = path;
    struct stat named;
    if (lstat(path, &named) != 0 && errno == ENOENT && !name.empty() && name.back() != '/') {
        const std::string dirName = directoryOf(name);
        bool readable = false;
        const int dir = openDirectory(dirName, readable);
        if (dir < 0) {
            return -1;
        }
        const int status = createNew(dir, name.substr(dirName.size()), write);
        closeQuietly(dir);
        return status;
    }
    const int fd = openFile(AT_FDCWD, path, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
    struct stat old;
    if (fd < 0 || fstat(fd, &old) != 0) {
        closeQuietly(fd);
        return -1;
    }
    Facts facts;
    facts.regular = S_ISREG(old.st_mode);
    facts.links = old.st_nlink;
    std::string target;
    facts.openFileName = !throughLinks(name, target);
    if (decide(facts).verdict == Verdict::InPlace) {
        return writeInPlace(fd, old, size, write);
    }
    const std::string dirName = directoryOf(target), base = target.substr(dirName.size());
    bool readable = false;
    const int dir = openDirectory(dirName, readable);
    if (dir < 0) {
        facts.err = errno;
    } else if (!entryIs(dir, base, old)) {
        facts.err = errno;
        if (facts.err == 0) {
            closeQuietly(dir);
            closeQuietly(fd);
            return kAgain;
        }
    } else {
        facts = factsOf(dir, base, old);
    }
    const Decision d = decide(facts);
    int status;
    if (d.verdict == Verdict::InPlace) {
        status = writeInPlace(fd, old, size, write);
    } else if (d.verdict == Verdict::Refuse) {
        closeQuietly(fd);
        status = -3;
    } else {
        status = replaceFile(path, dir, readable, base, fd, old, size, write, facts);
    }
    closeQuietly(dir);
    return status;
}

}  // namespace

int openFile(int dir, const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return aboveStandardStreams(fd);
}

Decision decide(const Facts& f) {
    if (!f.regular) {
        return {Verdict::InPlace, Reason::NotRegular};
    }
    if (f.openFileName) {
        return {Verdict::InPlace, Reason::OpenFileName};
    }
    if (f.links != 1) {
        return {Verdict::InPlace, Reason::OtherLinks};
    }
    if (refusal(f.err)) {
        return {Verdict::InPlace, Reason::Refused};
    }
    if (f.err != 0) {
        return {Verdict::Refuse, Reason::Failed};
    }
    if (f.mountPoint) {
        return {Verdict::InPlace, Reason::MountPoint};
    }
    if (f.appendOnly) {
        return {Verdict::InPlace, Reason::AppendOnly};
    }
    if (f.sticky) {
        return {Verdict::InPlace, Reason::Sticky};
    }
    return {Verdict::Replace, Reason::None};
}

int writeFile(const char* path, off_t size, const std::function<bool(int fd)>& write) {
    for (int attempt = 0; attempt < kTries; attempt++) {
        const int status = tryOnce(path, size, write);
        if (status != kAgain) {
            return status;
        }
    }
    errno = EAGAIN;
    return -3;
}

}  // namespace replace
