#include <fcntl.h>
#include <modifreq/wavdata.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <new>

#include "layout.h"
#include "replace.h"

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

// The system's reason for this thread's last failed save or load (WavData::lastErrno).
thread_local int lastError = 0;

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

using replace::openFile;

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
            lastError = errno;  // before any report can change it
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
        lastError = 0;
        return error(-4, __LINE__);
    }
    // How the file is put in place, and when it is written in place instead, is the
    // replacement's (replace.h). A save that starts again writes the bytes again but
    // traces them once.
    bool traced = false;
    const auto writeBlocs = [this, &traced](int fd) {
        std::ostream* const trace = traceStream;
        if (traced) {
            traceStream = nullptr;
        }
        traced = true;
        // Each block is written even after a failure, so that the trace reads the same;
        // errno keeps the first failure's reason.
        int reason = 0;
        for (const auto bloc :
             {&WavData::saveFormatBloc, &WavData::saveDescriptionBloc, &WavData::saveDataBloc}) {
            if ((this->*bloc)(fd) != 1 && reason == 0) {
                reason = errno != 0 ? errno : EIO;
            }
        }
        traceStream = trace;
        errno = reason;
        return reason == 0;
    };
    const int status = replace::writeFile(
        fileName, static_cast<off_t>(kDataOffset) + static_cast<off_t>(datasize), writeBlocs);
    lastError = status == 1 ? 0 : errno;
    return status == 1 ? 1 : error(status, __LINE__);
}

int WavData::lastErrno() {
    return lastError;
}

int WavData::load(const char* fileName) {
    traceLine(std::string("Load file: \"") + printable(fileName) + "\"");
    traceLine("");
    lastError = 0;
    const int fd = openFile(AT_FDCWD, fileName, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        lastError = errno;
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
