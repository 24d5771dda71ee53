#include <fcntl.h>
#include <linux/magic.h>
#include <modifreq/wavdata.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iostream>
#include <new>

namespace {

// Header offsets of the canonical layout.
constexpr int kFileSizeOffset = 4;
constexpr int kRiffHeaderSize = 12;
constexpr int kFormatBlocSize = 24;
constexpr int kDataHeaderSize = 8;
constexpr int kDataOffset = kRiffHeaderSize + kFormatBlocSize + kDataHeaderSize;
// FileSize counts everything after its own field: the header's 36 bytes past it.
constexpr std::uint32_t kHeaderBytesAfterFileSize = kDataOffset - kFileSizeOffset - 4;
constexpr std::uint32_t kFormatBodySize = 16;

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
        default:
            return "inconnue";
    }
}

// One line of the load trace; flushed at once so that the trace interleaves with the
// error reports on a terminal in the order they happen.
void traceLine(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

void traceField(const char* label, const std::string& value) {
    traceLine(std::string("| ") + label);
    traceLine("|    ->" + value);
    traceLine("|");
}

// The tag up to its first zero byte, with every byte outside printable ASCII written
// as \xNN, so that a file cannot send control sequences to the terminal.
std::string printableTag(const unsigned char* bytes) {
    std::string text;
    for (; *bytes != 0; bytes++) {
        if (*bytes >= 0x20 && *bytes <= 0x7E) {
            text += static_cast<char>(*bytes);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", *bytes);
            text += escaped;
        }
    }
    return text;
}

// Reads up to n bytes into buf, retrying after signals and short reads; stops at the
// end of the file or at a read error, which ends the file as far as the reader goes.
std::size_t readFully(int fd, unsigned char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::read(fd, buf + done, n - done);
        if (r < 0 && errno == EINTR) {
            continue;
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
// ending with a zero byte; null when memory runs out. A regular file's samples go in
// one allocation no larger than what the file still holds, however much DataSize
// announces, and are read straight into it; only a stream that cannot tell its
// length grows its buffer, doubling up to n.
unsigned char* readAvailable(int fd, std::uint32_t n, std::uint32_t& count) {
    const off_t left = bytesLeft(fd);
    std::size_t capacity = left >= 0 ? static_cast<std::size_t>(std::min<off_t>(n, left))
                                     : std::min<std::size_t>(n, kFirstPipeBlock);
    unsigned char* bytes = new (std::nothrow) unsigned char[capacity + 1];
    if (bytes == nullptr) {
        return nullptr;
    }
    std::size_t done = readFully(fd, bytes, capacity);
    // A full buffer short of n: more may follow (a pipe, or a file that grew).
    while (done == capacity && done < n) {
        unsigned char probe[4096];
        const std::size_t got = readFully(fd, probe, std::min<std::size_t>(sizeof probe, n - done));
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
        done += readFully(fd, bytes + done, capacity - done);
    }
    count = static_cast<std::uint32_t>(done);
    return fitted(bytes, capacity, done);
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

// Whether rename may put another file in the place of `old` in `dir`: a sticky
// directory (/tmp) lets only the file's or the directory's owner do so.
bool mayReplace(const std::string& dir, const struct stat& old) {
    struct stat st;
    if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
        return false;
    }
    const uid_t me = geteuid();
    return (st.st_mode & S_ISVTX) == 0 || me == 0 || me == old.st_uid || me == st.st_uid;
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

// A new file beside `path`, named ".<base name>.<random>", created exclusively (an
// existing name, a planted symlink included, is never opened) with the mode a plain
// create would give. Returns its descriptor, or -1 when the directory refuses.
int createTemporary(const std::string& path, std::string& tempName) {
    const std::string dir = directoryOf(path);
    const std::string base = path.substr(dir.size());
    for (int attempt = 0; attempt < 100; attempt++) {
        const std::string suffix = randomSuffix(attempt);
        tempName = dir + "." + base + "." + suffix;
        const int fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// One header field: a tag checked against `tag`, or (tag null) a little-endian number
// stored into *dest when dest is not null.
struct HeaderField {
    const char* tag;
    int n;
    const char* label;
    std::uint32_t* dest;
};

// Reads and traces the fields in order; stops at the first result of 0 or less.
int readFields(int fd, std::initializer_list<HeaderField> fields) {
    for (const HeaderField& f : fields) {
        const int r = f.tag != nullptr ? WavData::testString(fd, f.tag, f.n, f.label)
                                       : WavData::testInt(fd, f.n, f.label, f.dest);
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
    std::memcpy(bloc, "RIFF", 4);
    toLittleEndian(bloc + 4, datasize + kHeaderBytesAfterFileSize, 4);
    std::memcpy(bloc + 8, "WAVE", 4);
    return write(fd, bloc, kRiffHeaderSize);
}

int WavData::saveDescriptionBloc(int fd) const {
    unsigned char bloc[kFormatBlocSize];
    std::memcpy(bloc, "fmt ", 4);
    toLittleEndian(bloc + 4, kFormatBodySize, 4);
    std::cout << audioFormat << "\n";
    toLittleEndian(bloc + 8, audioFormat, 2);
    toLittleEndian(bloc + 10, nbrChanel, 2);
    toLittleEndian(bloc + 12, frequency, 4);
    toLittleEndian(bloc + 16, bytePerSec, 4);
    toLittleEndian(bloc + 20, bytePerBloc, 2);
    toLittleEndian(bloc + 22, bitsPerSample, 2);
    return write(fd, bloc, kFormatBlocSize);
}

int WavData::saveDataBloc(int fd) const {
    unsigned char bloc[kDataHeaderSize];
    std::memcpy(bloc, "data", 4);
    toLittleEndian(bloc + 4, datasize, 4);
    const int header = write(fd, bloc, kDataHeaderSize);
    if (header != 1 || datasize == 0) {
        return header;
    }
    return write(fd, data, datasize);
}

int WavData::save(const char* fileName) const {
    std::cout << "Save file: \"" << fileName << "\"\n\n";
    // Checked before opening, so that a record without samples never touches the target.
    if (data == nullptr && datasize > 0) {
        return error(-4, __LINE__);
    }
    // A regular file with one name is replaced whole through a temporary file beside it,
    // so that a failure part-way leaves it as it was. Devices, FIFOs, files with other
    // hard links and names of open files keep the in-place write: replacing them would
    // change what the name designates.
    std::string target;
    struct stat old;
    const bool linked = throughLinks(fileName, target);
    const bool exists = stat(target.c_str(), &old) == 0;
    std::string tempName;
    int fd = -1;
    if (linked && (!exists || (S_ISREG(old.st_mode) && old.st_nlink == 1 &&
                               mayReplace(directoryOf(target), old)))) {
        // The replacement must not reach a file the process could not write in place.
        if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            return error(-1, __LINE__);
        }
        fd = createTemporary(target, tempName);
        if (fd >= 0 && exists) {
            // The owner first: changing it may clear the set-id bits that fchmod restores.
            if (old.st_uid != geteuid() || old.st_gid != getegid()) {
                static_cast<void>(fchown(fd, old.st_uid, old.st_gid));
            }
            static_cast<void>(fchmod(fd, old.st_mode & 07777));
        }
        // Reserving the blocks at once lays the file out in one go and spares ext4 the
        // flush it forces on a rename over a file with blocks still unallocated; where
        // nothing can be reserved, the writes fail or succeed as they would anyway.
        if (fd >= 0) {
            static_cast<void>(fallocate(
                fd, 0, 0, static_cast<off_t>(kDataOffset) + static_cast<off_t>(datasize)));
        }
    }
    const bool replacing = fd >= 0;
    if (!replacing) {
        fd = ::open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            return error(-1, __LINE__);
        }
    }
    // Each block is written even after a failure, so that stdout reads the same.
    const int header = saveFormatBloc(fd);
    const int format = saveDescriptionBloc(fd);
    const int samples = saveDataBloc(fd);
    bool written = header == 1 && format == 1 && samples == 1;
    written = closeChecked(fd) && written;
    if (replacing) {
        written = written && std::rename(tempName.c_str(), target.c_str()) == 0;
        if (!written) {
            unlink(tempName.c_str());
        }
    }
    return written ? 1 : error(-3, __LINE__);
}

int WavData::load(const char* fileName) {
    traceLine(std::string("Load file: \"") + fileName + "\"");
    traceLine("");
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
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
        return r == -5 ? r : 0;
    }
    traceLine("close file");
    ::close(fd);
    traceLine("file closed");
    return 1;
}

int WavData::openFormatBloc(int fd) {
    traceLine("[Bloc de declaration d'un fichier au format WAVE]");
    traceLine("|");
    const int r = readFields(
        fd, {{"RIFF", 4, "FileTypeBlocID  (4 octets) : Constante 'RIFF'", nullptr},
             {nullptr, 4, "FileSize        (4 octets) : Taille du fichier moins 8 octets", nullptr},
             {"WAVE", 4, "FileFormatID    (4 octets) : Format = 'WAVE'", nullptr}});
    if (r <= 0) {
        return r;
    }
    traceLine("");
    return 1;
}

int WavData::openDescriptionBloc(int fd) {
    traceLine("[Bloc decrivant le format audio]");
    traceLine("|");
    return readFields(
        fd,
        {{"fmt ", 4, "FormatBlocID    (4 octets) : Identifiant 'fmt'", nullptr},
         {nullptr, 4, "BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)",
          nullptr},
         {nullptr, 2,
          "AudioFormat     (2 octets) : Format du stockage dans le fichier (1: PCM, ...)",
          &audioFormat},
         {nullptr, 2, "NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)", &nbrChanel},
         {nullptr, 4, "Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)",
          &frequency},
         {nullptr, 4, "BytePerSec      (4 octets) : Nombre d'octets a lire par seconde",
          &bytePerSec},
         {nullptr, 2, "BytePerBloc     (2 octets) : Nombre d'octets par bloc d'echantillonnage",
          &bytePerBloc},
         {nullptr, 2, "BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un echantillon",
          &bitsPerSample}});
}

int WavData::openDataBloc(int fd) {
    traceLine("[Bloc des donnees]");
    // DataSize reaches the record only with the samples, so that a failure to hold them
    // leaves the old pair as it was.
    std::uint32_t announced = 0;
    const int r = readFields(
        fd, {{"data", 4, "DataBlocID      (4 octets) : Constante 'data'", nullptr},
             {nullptr, 4, "DataSize        (4 octets) : Nombre d'octets des donnees", &announced}});
    if (r <= 0) {
        return r;
    }
    traceLine(
        "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du Canal 2] "
        "[Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal 2]");
    traceLine("");
    std::uint32_t count = 0;
    unsigned char* samples = readAvailable(fd, announced, count);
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
    unsigned char* bytes = read(fd, static_cast<std::uint32_t>(n));
    traceField(label, printableTag(bytes));
    const bool same = comp(bytes, reinterpret_cast<const unsigned char*>(expected), n);
    delete[] bytes;
    if (!same) {
        return error(-2, __LINE__);
    }
    return 1;
}

int WavData::testInt(int fd, int n, const char* label, std::uint32_t* dest) {
    unsigned char* bytes = read(fd, static_cast<std::uint32_t>(n));
    const std::uint32_t value = static_cast<std::uint32_t>(fromLittleEndian(bytes, n));
    delete[] bytes;
    traceField(label, std::to_string(value));
    if (dest != nullptr) {
        *dest = value;
    }
    return 1;
}

unsigned char* WavData::read(int fd, std::uint32_t n) {
    unsigned char* bytes = new unsigned char[static_cast<std::size_t>(n) + 1];
    const std::size_t got = readFully(fd, bytes, n);
    // Past the end the bytes read as 0xFF, the end-of-file value narrowed to a byte: no
    // tag contains it.
    std::memset(bytes + got, 0xFF, n - got);
    bytes[n] = 0;
    return bytes;
}

bool WavData::comp(const unsigned char* a, const unsigned char* b, int n) {
    for (int i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}
