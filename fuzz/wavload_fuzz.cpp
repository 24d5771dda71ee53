// libFuzzer target: WavData::load on arbitrary bytes, into a record that already holds
// samples. load takes a file name, so each input goes through one temporary file, reached
// through /proc/self/fd. Beyond the sanitizers, every result is checked against a model
// of the canonical layout written straight from the byte offsets, the trace is checked
// for bytes a terminal would act on, and a failed load must leave the old samples held.
// For one input in eight (chosen by a hash of the input, so a crash replays) the sample
// array cannot be allocated, and load must report -5 with the old samples still held.
#include <modifreq/wavdata.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>

namespace {

int tempFd = -1;
std::string tempPath;
std::stringbuf trace, reports;
bool failSampleAllocation = false;

constexpr unsigned char kOldSamples[] = {9, 8, 7};
constexpr std::uint32_t kOldFormat = 0xE1;

// The file's byte at offset i; past the end the reader sees 0xFF.
unsigned byteAt(const std::uint8_t* bytes, std::size_t size, std::size_t i) {
    return i < size ? bytes[i] : 0xFF;
}

std::uint32_t fieldAt(const std::uint8_t* bytes, std::size_t size, std::size_t offset, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) {
        v = (v << 8) | byteAt(bytes, size, offset + static_cast<std::size_t>(i));
    }
    return v;
}

bool tagAt(const std::uint8_t* bytes, std::size_t size, std::size_t offset, const char* tag) {
    return offset + 4 <= size && std::memcmp(bytes + offset, tag, 4) == 0;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "wavload_fuzz: %s\n", what);
        std::abort();
    }
}

// FNV-1a: which inputs meet an allocation failure depends on nothing but their bytes.
std::uint32_t hashOf(const std::uint8_t* bytes, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; i++) {
        h = (h ^ bytes[i]) * 16777619u;
    }
    return h;
}

bool holdsOldSamples(const WavData& wav) {
    return wav.datasize == sizeof kOldSamples && wav.data != nullptr &&
           std::memcmp(wav.data, kOldSamples, sizeof kOldSamples) == 0;
}

// The length of the printable UTF-8 character (no C1 control, shortest form, no
// surrogate) that starts s[0..left), or 0.
std::size_t utf8Character(const unsigned char* s, std::size_t left) {
    const std::size_t n = s[0] >= 0xC2 && s[0] <= 0xDF   ? 2
                          : s[0] >= 0xE0 && s[0] <= 0xEF ? 3
                          : s[0] >= 0xF0 && s[0] <= 0xF4 ? 4
                                                         : 0;
    if (n == 0 || n > left) {
        return 0;
    }
    std::uint32_t code = s[0] & (0xFFu >> (n + 1));
    for (std::size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (s[i] & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0xA0, 0x800, 0x10000};
    return code >= least[n] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF) ? n : 0;
}

// The whole trace is lines of printable text: labels, numbers, escaped tags (a tag's
// bytes may spell UTF-8 characters, kept as they are) and the file name (a /proc path
// here). No control byte, no broken UTF-8.
bool printable(const std::string& out) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(out.data());
    for (std::size_t i = 0; i < out.size();) {
        if (s[i] == '\n' || (s[i] >= 0x20 && s[i] < 0x7F)) {
            i++;
        } else if (const std::size_t n = utf8Character(s + i, out.size() - i); n > 0) {
            i += n;
        } else {
            return false;
        }
    }
    return !out.empty();
}

}  // namespace

// The unit allocates its sample arrays, and nothing else, with the non-throwing new[].
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (failSampleAllocation) {
        return nullptr;
    }
    try {
        return ::operator new[](n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A file in memory (/dev/shm) runs about three times faster than one on disk.
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') {
        dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    }
    std::string name = std::string(dir) + "/wavload-fuzz-XXXXXX";
    tempFd = mkstemp(name.data());
    check(tempFd >= 0, "cannot create the temporary file");
    // Unlinked at once, so that no file outlives a crash; load reopens it by descriptor.
    unlink(name.c_str());
    tempPath = "/proc/self/fd/" + std::to_string(tempFd);
    // The trace is kept for the oracle; the reports would drown the fuzzer's output.
    std::cout.rdbuf(&trace);
    std::cerr.rdbuf(&reports);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    check(ftruncate(tempFd, 0) == 0 && pwrite(tempFd, bytes, size, 0) == static_cast<ssize_t>(size),
          "cannot write the temporary file");

    WavData wav;
    wav.setAudioFormat(kOldFormat);
    wav.setDatasize(sizeof kOldSamples);
    wav.setData(new unsigned char[sizeof kOldSamples]);
    std::memcpy(wav.data, kOldSamples, sizeof kOldSamples);

    trace.str("");
    reports.str("");
    failSampleAllocation = hashOf(bytes, size) % 8 == 0;
    const int status = wav.load(tempPath.c_str());
    failSampleAllocation = false;

    check(printable(trace.str()), "unprintable byte in the trace");
    // A file that ends before DataSize does is no more canonical than a wrong tag.
    const bool wave = tagAt(bytes, size, 0, "RIFF") && tagAt(bytes, size, 8, "WAVE") &&
                      tagAt(bytes, size, 12, "fmt ") && tagAt(bytes, size, 36, "data") &&
                      size >= 44;
    if (!wave) {
        check(status == 0, "status disagrees with the tags");
        check(holdsOldSamples(wav), "a failed load let go of the old samples");
        const bool formatRead = tagAt(bytes, size, 0, "RIFF") && tagAt(bytes, size, 8, "WAVE") &&
                                tagAt(bytes, size, 12, "fmt ");
        check(wav.audioFormat == (formatRead ? fieldAt(bytes, size, 20, 2) : kOldFormat),
              "format field stored against the order of the checks");
        return 0;
    }
    check(wav.audioFormat == fieldAt(bytes, size, 20, 2) &&
              wav.nbrChanel == fieldAt(bytes, size, 22, 2) &&
              wav.frequency == fieldAt(bytes, size, 24, 4) &&
              wav.bytePerSec == fieldAt(bytes, size, 28, 4) &&
              wav.bytePerBloc == fieldAt(bytes, size, 32, 2) &&
              wav.bitsPerSample == fieldAt(bytes, size, 34, 2),
          "format fields differ from the file");
    if (hashOf(bytes, size) % 8 == 0) {
        check(status == -5, "an unallocatable sample array is not reported as -5");
        check(holdsOldSamples(wav), "an allocation failure let go of the old samples");
        return 0;
    }
    check(status == 1, "status disagrees with the tags");
    const std::size_t held = size > 44 ? size - 44 : 0;
    const std::uint32_t announced = fieldAt(bytes, size, 40, 4);
    check(wav.datasize == (announced < held ? announced : held), "wrong datasize");
    check(wav.data != nullptr && wav.data[wav.datasize] == 0, "no terminated sample array");
    check(wav.datasize == 0 || std::memcmp(wav.data, bytes + 44, wav.datasize) == 0,
          "samples differ from the file");
    return 0;
}
