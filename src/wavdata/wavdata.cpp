#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <modifreq/wavdata.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>

#include "layout.h"

// The C libraries before glibc 2.35 do not name it; the kernel's own number.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

// The reader and the writer take every offset, tag and label from the one table.
using namespace wavlayout;

// FileSize counts everything after its own field: the header's 36 bytes past it.
constexpr std::uint32_t kHeaderBytesAfterFileSize =
    kDataOffset - kHeader[kFileSize].offset - kHeader[kFileSize].size;

// A block's header field at its place in `bloc`, the block that starts at `start`: a
// field's tag, or the n low-order bytes of value, least significant first.
void putTag(unsigned char* bloc, int start, Field f) {
    std::memcpy(bloc + kHeader[f].offset - start, kHeader[f].tag, 4);
}
void putNumber(unsigned char* bloc, int start, Field f, std::uint32_t value) {
    WavData::toLittleEndian(bloc + kHeader[f].offset - start, value, kHeader[f].size);
}

// Error lines name this file by its base name, whatever path the build used.
const char* sourceFileName() {
    const char* slash = std::strrchr(__FILE__, '/');
    return slash != nullptr ? slash + 1 : __FILE__;
}

const char* errorText(int code) {
    switch (code) {
        case -1:
            return "ouverture du fichier";
        case -2:
            return "le fichier n'est pas au format WAVE";
        case -3:
            return "ecriture du fichier";
        case -4:
            return "donnees absentes";
        case -5:
            return "memoire insuffisante";
        case -6:
            return "lecture du fichier";
        default:
            return "inconnue";
    }
}

// Where this thread's trace goes (WavData::setTrace); null for nowhere.
thread_local std::ostream* traceStream = &std::cout;

// One line of the load trace; flushed at once so that the trace interleaves with the
// error reports on a terminal in the order they happen.
void traceLine(const std::string& line) {
    if (traceStream != nullptr) {
        *traceStream << line << '\n' << std::flush;
    }
}

void traceField(const char* label, const std::string& value) {
    traceLine(std::string("| ") + label);
    traceLine("|    ->" + value);
    traceLine("|");
}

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

// openat, resumed after a signal (a FIFO's open waits for its other end).
int openFile(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return aboveStandardStreams(fd);
}

// Reads up to n bytes into buf, retrying after signals and short reads, up to the end
// of the file; `failed` is set when a read error stops it short.
std::size_t readFully(int fd, unsigned char* buf, std::size_t n, bool& failed) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, buf + done, n - done);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            failed = true;
        }
        if (r <= 0) {
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

// The bytes between the descriptor's position and the end of a regular file, or -1
// for a pipe or a device, which cannot tell.
off_t bytesLeft(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    const off_t here = lseek(fd, 0, SEEK_CUR);
    return here < 0 ? -1 : std::max<off_t>(0, st.st_size - here);
}

// A pipe's samples arrive in a buffer that starts at this size and doubles.
constexpr std::size_t kFirstPipeBlock = std::size_t{1} << 16;

// Sample arrays from this size on have their pages faulted in at once, from the
// larger one on huge pages (2 MiB on x86-64: the array holds a few whole ones).
constexpr std::size_t kPrefaultSize = std::size_t{1} << 19;
constexpr std::size_t kHugePagesSize = std::size_t{1} << 23;

// The whole pages within bytes[0..n), which advice may name; size 0 when none.
struct Pages {
    void* at;
    std::size_t size;
};
Pages wholePages(unsigned char* bytes, std::size_t n) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(bytes) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(bytes) + n) & ~(page - 1);
    return {reinterpret_cast<void*>(first), end > first ? end - first : 0};
}

// A new array of n bytes that is about to be filled whole, or null. A load's time is
// mostly the page faults of its array, one per 4 KiB page as the samples come in: a
// large array asks for huge pages (a 100 MiB load on tmpfs then takes under half the
// time, where the kernel has them free), a smaller one has its pages faulted in by one
// call (a few percent of a 1 MiB load). Both are advice: where the kernel declines
// (transparent huge pages off, a kernel before 5.14), the array is the same and the
// faults come one by one.
unsigned char* newSampleArray(std::size_t n) {
    unsigned char* bytes = new (std::nothrow) unsigned char[n];
    const Pages pages = bytes != nullptr && n >= kPrefaultSize ? wholePages(bytes, n) : Pages{};
    if (pages.size > 0) {
        static_cast<void>(madvise(pages.at, pages.size,
                                  n >= kHugePagesSize ? MADV_HUGEPAGE : MADV_POPULATE_WRITE));
    }
    return bytes;
}

// Once newSampleArray's array is filled: its huge pages stay, but the range takes no
// more of them, so that once the array is released, the allocator's other uses of
// that memory never get 2 MiB pages where they touch a few bytes.
void sampleArrayFilled(unsigned char* bytes, std::size_t n) {
    const Pages pages = n >= kHugePagesSize ? wholePages(bytes, n) : Pages{};
    if (pages.size > 0) {
        static_cast<void>(madvise(pages.at, pages.size, MADV_NOHUGEPAGE));
    }
}

// The array of count + 1 bytes holding bytes[0..count-1] and a zero byte: `bytes`
// itself when it has exactly that size, else a copy (bytes is then released). Null,
// with bytes released, when the copy cannot be allocated.
unsigned char* fitted(unsigned char* bytes, std::size_t capacity, std::size_t count) {
    if (count != capacity) {
        unsigned char* exact = new (std::nothrow) unsigned char[count + 1];
        if (exact != nullptr) {
            std::memcpy(exact, bytes, count);
        }
        delete[] bytes;
        bytes = exact;
    }
    if (bytes != nullptr) {
        bytes[count] = 0;
    }
    return bytes;
}

// At most n bytes, stopping at the end of the file, in a new array of count + 1 bytes
// ending with a zero byte; null when memory runs out or (with `failed` set) a read
// fails. A regular file's samples go in one allocation no larger than what the file
// still holds, however much DataSize announces, and are read straight into it; only a
// stream that cannot tell its length grows its buffer, doubling up to n.
unsigned char* readAvailable(int fd, std::uint32_t n, std::uint32_t& count, bool& failed) {
    const off_t left = bytesLeft(fd);
    std::size_t capacity = left >= 0 ? static_cast<std::size_t>(std::min<off_t>(n, left))
                                     : std::min<std::size_t>(n, kFirstPipeBlock);
    unsigned char* bytes = newSampleArray(capacity + 1);
    if (bytes == nullptr) {
        return nullptr;
    }
    std::size_t done = readFully(fd, bytes, capacity, failed);
    sampleArrayFilled(bytes, capacity + 1);
    // A full buffer short of n: more may follow (a pipe, or a file that grew).
    while (!failed && done == capacity && done < n) {
        unsigned char probe[4096];
        const std::size_t got =
            readFully(fd, probe, std::min<std::size_t>(sizeof probe, n - done), failed);
        if (got == 0) {
            break;
        }
        const std::size_t larger = std::min<std::size_t>(n, std::max(2 * capacity, done + got));
        unsigned char* grown = new (std::nothrow) unsigned char[larger + 1];
        if (grown == nullptr) {
            delete[] bytes;
            return nullptr;
        }
        std::memcpy(grown, bytes, done);
        std::memcpy(grown + done, probe, got);
        delete[] bytes;
        bytes = grown;
        capacity = larger;
        done += got;
        done += readFully(fd, bytes + done, capacity - done, failed);
    }
    if (failed) {
        delete[] bytes;
        return nullptr;
    }
    count = static_cast<std::uint32_t>(done);
    return fitted(bytes, capacity, done);
}

// The next n bytes of fd and a zero byte, as WavData::read gives them; `failed` is set
// when a read error cut them short, `cut` when the end of the file did.
unsigned char* readField(int fd, std::uint32_t n, bool& failed, bool& cut) {
    unsigned char* bytes = new unsigned char[static_cast<std::size_t>(n) + 1];
    const std::size_t got = readFully(fd, bytes, n, failed);
    cut = !failed && got < n;
    // Past the end the bytes read as 0xFF, the end-of-file value narrowed to a byte: no
    // tag contains it.
    std::memset(bytes + got, 0xFF, n - got);
    bytes[n] = 0;
    return bytes;
}

// Puts all n bytes on fd, retrying after signals and short writes.
bool writeFully(int fd, const unsigned char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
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
// (a relative link is read from the link's directory); the last name may not exist
// yet. False when the name must not be replaced by another file: a link of /proc
// (/dev/stdout, /dev/fd/N) designates an open file rather than a path, and a link
// that cannot be read or loops gives no path to replace.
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
        std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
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

// Whether the file opened as `old` may be replaced by renaming another over `base` in
// `dir`: a regular file with no other name, which that entry designates (not another
// file put there since), no mount point (a file bind-mounted there, which no rename can
// replace), in a directory whose sticky bit, if any, lets the process rename over it
// (only the file's or the directory's owner may). Mount points are told by mount id
// where the kernel gives one (5.8 on), else by device.
bool replaceable(int dir, const std::string& base, const struct stat& old) {
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;
    struct statx entry, parent;
    if (!S_ISREG(old.st_mode) || old.st_nlink != 1 ||
        statx(dir, base.c_str(), AT_SYMLINK_NOFOLLOW, kWanted, &entry) != 0 ||
        statx(dir, "", AT_EMPTY_PATH, kWanted, &parent) != 0) {
        return false;
    }
    const dev_t device = makedev(entry.stx_dev_major, entry.stx_dev_minor);
    const bool mountPoint = (entry.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0
                                ? entry.stx_mnt_id != parent.stx_mnt_id
                                : device != makedev(parent.stx_dev_major, parent.stx_dev_minor);
    const uid_t me = geteuid();
    const bool sticky =
        (parent.stx_mode & S_ISVTX) != 0 && me != 0 && me != old.st_uid && me != parent.stx_uid;
    return device == old.st_dev && entry.stx_ino == old.st_ino && !mountPoint && !sticky;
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

// Removes what killed saves left in `dir` under the replacement names of `prefix`: the
// process's own replacements that no save holds locked any more. A save in progress
// holds its replacement's lock from the moment the file exists; a save that finds its
// fresh file gone starts another.
void removeLeftovers(int dir, const std::string& prefix) {
    const int list = openFile(dir, ".", O_RDONLY | O_DIRECTORY);
    DIR* entries = list >= 0 ? fdopendir(list) : nullptr;
    if (entries == nullptr) {
        if (list >= 0) {
            ::close(list);
        }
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
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &opened) == 0 &&
            fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, opened)) {
            unlinkat(dir, e->d_name, 0);
        }
        ::close(fd);
    }
    closedir(entries);
}

// The mode a plain create of a new file gets: 0666 less the umask, read from the kernel
// where it tells it (Linux 4.7 on), since setting it back and forth is not thread-safe.
mode_t newFileMode() {
    FILE* status = std::fopen("/proc/self/status", "re");
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    if (!found) {
        mask = umask(022);
        umask(static_cast<mode_t>(mask));
    }
    return 0666 & ~static_cast<mode_t>(mask);
}

// What save is putting in place of its target: a file written beside it, unnamed
// (O_TMPFILE) until complete, or named ".<base>.wavsave-<random>" and 0600 from its
// creation where the file system has no unnamed files; locked all along, so that no
// other save takes it for a leftover.
struct Replacement {
    int dir = -1;
    int fd = -1;
    std::string name;  // its name in dir; empty while unnamed
};

// Why a replacement could not be made: the directory refuses new files (save then
// writes the target in place), or another failure (no space, inodes or quota).
constexpr int kRefused = 2;

// An unnamed file is named through /proc/self/fd (linking it by descriptor alone needs
// a privilege): without /proc, replacements are named from the start.
bool unnamedFilesCanBeNamed() {
    static const bool procMounted = access("/proc/self/fd", F_OK) == 0;
    return procMounted;
}

int createReplacement(int dir, const std::string& prefix, mode_t mode, Replacement& r) {
    r.dir = dir;
    r.fd = unnamedFilesCanBeNamed() ? openFile(dir, ".", O_TMPFILE | O_WRONLY, mode) : -1;
    const bool unnamed = r.fd >= 0 || (unnamedFilesCanBeNamed() && errno != EOPNOTSUPP &&
                                       errno != EISDIR && errno != EINVAL);
    for (int attempt = 0; !unnamed && r.fd < 0 && attempt < 100; attempt++) {
        r.name = prefix + randomSuffix(attempt);
        r.fd = openFile(dir, r.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (r.fd < 0 && errno == EEXIST) {
            continue;
        }
        struct stat named, opened;
        if (r.fd >= 0 && (flock(r.fd, LOCK_EX | LOCK_NB) != 0 || fstat(r.fd, &opened) != 0 ||
                          fstatat(dir, r.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                          !sameFile(named, opened))) {
            // Another save cleaning leftovers has it, or has already removed it.
            ::close(r.fd);
            r.fd = -1;
            errno = EEXIST;
            continue;
        }
        break;
    }
    if (r.fd < 0) {
        r.name.clear();
        return errno == EACCES || errno == EPERM || errno == EROFS ? kRefused : -3;
    }
    if (unnamed) {
        // No other process has it open: the lock is free, and taken without waiting.
        static_cast<void>(flock(r.fd, LOCK_EX | LOCK_NB));
    }
    return 1;
}

void discard(Replacement& r) {
    if (!r.name.empty()) {
        unlinkat(r.dir, r.name.c_str(), 0);
    }
    ::close(r.fd);
    r.fd = -1;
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

// Copies every extended attribute of `from` (an ACL is one: system.posix_acl_access) to
// `to`. False when one cannot be read or set, unless `to` holds the same value already
// (a security label the kernel gives every new file).
bool copyAttributes(int from, int to) {
    std::string names;
    if (!fetch(names, [from](char* b, std::size_t n) { return flistxattr(from, b, n); })) {
        return errno == ENOTSUP;
    }
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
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

// Gives the replacement what the old file has, as an in-place write keeps it: owner and
// group (the group alone where the process may not give the file away), extended
// attributes and ACLs, then the mode (last, since a change of owner clears the set-id
// bits). False, with errno saying why, when the group, an attribute or the mode cannot
// be reproduced.
bool takeOver(int old, const struct stat& st, int replacement) {
    struct stat fresh;
    if (fstat(replacement, &fresh) != 0) {
        return false;
    }
    if ((fresh.st_uid != st.st_uid || fresh.st_gid != st.st_gid) &&
        fchown(replacement, st.st_uid, st.st_gid) != 0 &&
        fchown(replacement, static_cast<uid_t>(-1), st.st_gid) != 0) {
        return false;
    }
    return copyAttributes(old, replacement) && fchmod(replacement, st.st_mode & 07777) == 0;
}

// Puts the complete replacement under `base`: linked in under a name of its own if it
// has none yet, closed (a failed close may have lost written bytes) and renamed over
// the target. The lock stays held through a second descriptor until the rename.
bool publish(Replacement& r, const std::string& prefix, const std::string& base) {
    for (int attempt = 0; r.name.empty() && attempt < 100; attempt++) {
        const std::string name = prefix + randomSuffix(attempt);
        const std::string self = "/proc/self/fd/" + std::to_string(r.fd);
        if (linkat(AT_FDCWD, self.c_str(), r.dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            r.name = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (r.name.empty()) {
        discard(r);
        return false;
    }
    const int lock = fcntl(r.fd, F_DUPFD_CLOEXEC, 3);
    const bool closed = closeChecked(r.fd);
    r.fd = lock;
    const bool renamed = closed && renameat(r.dir, r.name.c_str(), r.dir, base.c_str()) == 0;
    if (renamed) {
        r.name.clear();
    }
    discard(r);
    return renamed;
}

// testInt's work. A number the file must hold whole (DataSize: without it nothing says
// where the samples end) fails like a tag when the end of the file cuts it, after its
// trace.
int numberField(int fd, int n, const char* label, std::uint32_t* dest, bool whole) {
    bool failed = false, cut = false;
    unsigned char* bytes = readField(fd, static_cast<std::uint32_t>(n), failed, cut);
    if (failed) {
        delete[] bytes;
        return WavData::error(-6, __LINE__);
    }
    const std::uint32_t value = static_cast<std::uint32_t>(WavData::fromLittleEndian(bytes, n));
    delete[] bytes;
    traceField(label, std::to_string(value));
    if (whole && cut) {
        return WavData::error(-2, __LINE__);
    }
    if (dest != nullptr) {
        *dest = value;
    }
    return 1;
}

// Reads and traces the fields first to last, in the table's order: a tag checked, or
// a number stored into *into[field] where that is not null. DataSize must be whole:
// without it nothing says where the samples end. Stops at the first result of 0 or less.
int readFields(int fd, Field first, Field last, std::uint32_t* const (&into)[kFieldCount]) {
    for (int f = first; f <= last; f++) {
        const HeaderField& field = kHeader[f];
        const int r = field.tag != nullptr
                          ? WavData::testString(fd, field.tag, field.size, field.label)
                          : numberField(fd, field.size, field.label, into[f], f == kDataSize);
        if (r <= 0) {
            return r;
        }
    }
    return 1;
}

}  // namespace

WavData::WavData(WavData&& other) noexcept
    : audioFormat(other.audioFormat),
      nbrChanel(other.nbrChanel),
      frequency(other.frequency),
      bytePerBloc(other.bytePerBloc),
      bytePerSec(other.bytePerSec),
      bitsPerSample(other.bitsPerSample),
      data(other.data),
      datasize(other.datasize) {
    other.data = nullptr;
}

WavData& WavData::operator=(WavData&& other) noexcept {
    if (this != &other) {
        delete[] data;
        audioFormat = other.audioFormat;
        nbrChanel = other.nbrChanel;
        frequency = other.frequency;
        bytePerBloc = other.bytePerBloc;
        bytePerSec = other.bytePerSec;
        bitsPerSample = other.bitsPerSample;
        data = other.data;
        datasize = other.datasize;
        other.data = nullptr;
    }
    return *this;
}

std::ostream* WavData::setTrace(std::ostream* out) {
    std::ostream* previous = traceStream;
    traceStream = out;
    return previous;
}

int WavData::error(int code, int line) {
    report(line, errorText(code));
    return code;
}

void WavData::report(int line, const std::string& message) {
    std::cerr << "Erreur " << sourceFileName() << " L" << line << ": " << message << "\n";
}

void WavData::toLittleEndian(unsigned char* dest, std::uint32_t value, int n) {
    for (int i = 0; i < n; i++) {
        dest[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

unsigned char* WavData::toLittleEndian(std::uint32_t value, int n) {
    unsigned char* bytes = new unsigned char[n];
    toLittleEndian(bytes, value, n);
    return bytes;
}

int WavData::fromLittleEndian(const unsigned char* src, int n) {
    std::uint32_t value = 0;
    for (int i = n - 1; i >= 0; i--) {
        value = (value << 8) + src[i];
    }
    return static_cast<int>(value);
}

int WavData::write(int fd, const unsigned char* bytes, std::uint32_t n) {
    return writeFully(fd, bytes, n) ? 1 : -3;
}

int WavData::saveFormatBloc(int fd) const {
    unsigned char bloc[kRiffHeaderSize];
    putTag(bloc, 0, kFileTypeBlocID);
    putNumber(bloc, 0, kFileSize, datasize + kHeaderBytesAfterFileSize);
    putTag(bloc, 0, kFileFormatID);
    return write(fd, bloc, kRiffHeaderSize);
}

int WavData::saveDescriptionBloc(int fd) const {
    unsigned char bloc[kFormatBlocSize];
    const int start = kRiffHeaderSize;
    putTag(bloc, start, kFormatBlocID);
    putNumber(bloc, start, kBlocSize, kFormatBodySize);
    if (traceStream != nullptr) {
        *traceStream << audioFormat << "\n";
    }
    putNumber(bloc, start, kAudioFormat, audioFormat);
    putNumber(bloc, start, kNbrCanaux, nbrChanel);
    putNumber(bloc, start, kFrequence, frequency);
    putNumber(bloc, start, kBytePerSec, bytePerSec);
    putNumber(bloc, start, kBytePerBloc, bytePerBloc);
    putNumber(bloc, start, kBitsPerSample, bitsPerSample);
    return write(fd, bloc, kFormatBlocSize);
}

int WavData::saveDataBloc(int fd) const {
    unsigned char bloc[kDataHeaderSize];
    const int start = kHeader[kDataBlocID].offset;
    putTag(bloc, start, kDataBlocID);
    putNumber(bloc, start, kDataSize, datasize);
    const int header = write(fd, bloc, kDataHeaderSize);
    if (header != 1 || datasize == 0) {
        return header;
    }
    return write(fd, data, datasize);
}

int WavData::save(const char* fileName) const {
    if (traceStream != nullptr) {
        *traceStream << "Save file: \"" << printable(fileName) << "\"\n\n";
    }
    // Checked before opening, so that a record without samples never touches the target.
    if (data == nullptr && datasize > 0) {
        return error(-4, __LINE__);
    }
    // A regular file with one name is replaced whole by a file written beside it, so that
    // a failure part-way leaves it as it was. The name is first opened for writing the
    // way any program would open it, so that permissions and the kernel's protections
    // of sticky directories judge whether it may be written at all; only the file that
    // open designates is replaced. Devices, FIFOs, files with other hard links, names
    // of open files, mount points and files whose group or attributes the replacement
    // could not carry are written in place: replacing them would change what the name
    // designates, or lose something of the file.
    std::string target;
    const bool linked = throughLinks(fileName, target);
    struct stat old;
    const bool fresh = lstat(fileName, &old) != 0 && errno == ENOENT && linked && !target.empty() &&
                       target.back() != '/';
    int fd = -1;
    if (!fresh) {
        fd = openFile(AT_FDCWD, fileName, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
        if (fd < 0 || fstat(fd, &old) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return error(-1, __LINE__);
        }
    }
    const std::string dirName = directoryOf(target), base = target.substr(dirName.size());
    const int dir =
        linked ? openFile(AT_FDCWD, dirName.empty() ? "." : dirName.c_str(), O_PATH | O_DIRECTORY)
               : -1;
    if (fresh && dir < 0) {
        return error(-1, __LINE__);
    }
    bool replacing = dir >= 0 && (fresh || replaceable(dir, base, old));
    Replacement r;
    int status = 1;
    const std::string prefix = replacing ? replacementPrefix(dir, base) : "";
    if (replacing) {
        removeLeftovers(dir, prefix);
        status = createReplacement(dir, prefix, fresh ? 0666 : 0600, r);
        if (status == 1 && !r.name.empty() && fresh) {
            status = fchmod(r.fd, newFileMode()) == 0 ? 1 : -3;
        } else if (status == 1 && !fresh && !takeOver(fd, old, r.fd)) {
            // No room for the old file's attributes is a full disk, where writing in
            // place would lose the old file: only a refusal means writing in place.
            const bool noRoom = errno == ENOSPC || errno == EDQUOT;
            discard(r);
            status = noRoom ? -3 : kRefused;
        }
        // Where the directory refuses a new file, a new name cannot be saved at all, and
        // an existing file is written in place.
        replacing = status == 1;
        if (fresh && status == kRefused) {
            status = -1;
        }
    }
    if (status == 1 || status == kRefused) {
        // Reserving the blocks at once lays the file out in one go and spares ext4 the
        // flush it forces on a rename over a file with blocks still unallocated; where
        // nothing can be reserved, the writes fail or succeed as they would anyway.
        const int out = replacing ? r.fd : fd;
        if (replacing) {
            static_cast<void>(fallocate(
                out, 0, 0, static_cast<off_t>(kDataOffset) + static_cast<off_t>(datasize)));
        }
        // The name was opened without truncating, so that a file the replacement takes
        // the place of keeps its bytes until then.
        bool written = replacing || !S_ISREG(old.st_mode) || ftruncate(out, 0) == 0;
        // Each block is written even after a failure, so that the trace reads the same.
        const int header = saveFormatBloc(out);
        const int format = saveDescriptionBloc(out);
        const int samples = saveDataBloc(out);
        written = written && header == 1 && format == 1 && samples == 1;
        if (replacing) {
            written = written ? publish(r, prefix, base) : (discard(r), false);
        } else {
            written = closeChecked(fd) && written;
            fd = -1;
        }
        status = written ? 1 : -3;
    }
    if (fd >= 0) {
        ::close(fd);  // nothing was written through it
    }
    if (dir >= 0) {
        ::close(dir);
    }
    return status == 1 ? 1 : error(status, __LINE__);
}

int WavData::load(const char* fileName) {
    traceLine(std::string("Load file: \"") + printable(fileName) + "\"");
    traceLine("");
    const int fd = openFile(AT_FDCWD, fileName, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        return error(-1, __LINE__);
    }
    int r = openFormatBloc(fd);
    if (r == 1) {
        r = openDescriptionBloc(fd);
    }
    if (r == 1) {
        r = openDataBloc(fd);
    }
    if (r != 1) {
        ::close(fd);
        return r == -5 || r == -6 ? r : 0;
    }
    traceLine("close file");
    ::close(fd);
    traceLine("file closed");
    return 1;
}

int WavData::openFormatBloc(int fd) {
    traceLine("[Bloc de declaration d'un fichier au format WAVE]");
    traceLine("|");
    const int r = readFields(fd, kFileTypeBlocID, kFileFormatID, {});
    if (r <= 0) {
        return r;
    }
    traceLine("");
    return 1;
}

int WavData::openDescriptionBloc(int fd) {
    traceLine("[Bloc decrivant le format audio]");
    traceLine("|");
    std::uint32_t* into[kFieldCount] = {};
    into[kAudioFormat] = &audioFormat;
    into[kNbrCanaux] = &nbrChanel;
    into[kFrequence] = &frequency;
    into[kBytePerSec] = &bytePerSec;
    into[kBytePerBloc] = &bytePerBloc;
    into[kBitsPerSample] = &bitsPerSample;
    return readFields(fd, kFormatBlocID, kBitsPerSample, into);
}

int WavData::openDataBloc(int fd) {
    traceLine("[Bloc des donnees]");
    // DataSize reaches the record only with the samples, so that a failure to hold them
    // leaves the old pair as it was.
    std::uint32_t announced = 0;
    std::uint32_t* into[kFieldCount] = {};
    into[kDataSize] = &announced;
    const int r = readFields(fd, kDataBlocID, kDataSize, into);
    if (r <= 0) {
        return r;
    }
    traceLine(
        "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du Canal 2] "
        "[Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal 2]");
    traceLine("");
    std::uint32_t count = 0;
    bool failed = false;
    unsigned char* samples = readAvailable(fd, announced, count, failed);
    if (failed) {
        return error(-6, __LINE__);
    }
    if (samples == nullptr) {
        return error(-5, __LINE__);
    }
    clearData();
    data = samples;
    datasize = count;
    // A short data block keeps what is there rather than inventing the missing samples.
    if (count < announced) {
        report(__LINE__, "donnees tronquees: " + std::to_string(announced) + " octets annonces, " +
                             std::to_string(count) + " lus");
    }
    return 1;
}

int WavData::testString(int fd, const char* expected, int n, const char* label) {
    bool failed = false, cut = false;
    unsigned char* bytes = readField(fd, static_cast<std::uint32_t>(n), failed, cut);
    if (failed) {
        delete[] bytes;
        return error(-6, __LINE__);
    }
    traceField(label, printable(reinterpret_cast<const char*>(bytes)));
    const bool same = comp(bytes, reinterpret_cast<const unsigned char*>(expected), n);
    delete[] bytes;
    if (!same) {
        return error(-2, __LINE__);
    }
    return 1;
}

int WavData::testInt(int fd, int n, const char* label, std::uint32_t* dest) {
    return numberField(fd, n, label, dest, false);
}

unsigned char* WavData::read(int fd, std::uint32_t n) {
    bool failed = false, cut = false;
    return readField(fd, n, failed, cut);
}

bool WavData::comp(const unsigned char* a, const unsigned char* b, int n) {
    for (int i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}
