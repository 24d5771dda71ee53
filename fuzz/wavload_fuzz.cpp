// libFuzzer target: WavData::load on arbitrary bytes. load takes a file name, so
// each input goes through one temporary file, reached through /proc/self/fd. Beyond the sanitizers,
// every result is checked against a model of the canonical layout written straight from the byte
// offsets.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <modifreq/wavdata.h>

namespace {

int tempFd = -1;
std::string tempPath;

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

}  // namespace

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
    // The trace and the reports of millions of loads would drown the fuzzer's output
    // and cost more than the loads themselves.
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    check(ftruncate(tempFd, 0) == 0 && pwrite(tempFd, bytes, size, 0) == static_cast<ssize_t>(size),
          "cannot write the temporary file");

    WavData wav;
    const int status = wav.load(tempPath.c_str());

    const bool wave = tagAt(bytes, size, 0, "RIFF") && tagAt(bytes, size, 8, "WAVE") &&
                      tagAt(bytes, size, 12, "fmt ") && tagAt(bytes, size, 36, "data");
    check(status == (wave ? 1 : 0), "status disagrees with the tags");
    if (wave) {
        const std::size_t held = size > 44 ? size - 44 : 0;
        const std::uint32_t announced = fieldAt(bytes, size, 40, 4);
        check(wav.datasize == (announced < held ? announced : held), "wrong datasize");
        check(wav.data != nullptr && wav.data[wav.datasize] == 0, "no terminated sample array");
        check(wav.datasize == 0 || std::memcmp(wav.data, bytes + 44, wav.datasize) == 0,
              "samples differ from the file");
        check(wav.audioFormat == fieldAt(bytes, size, 20, 2) &&
                  wav.nbrChanel == fieldAt(bytes, size, 22, 2) &&
                  wav.frequency == fieldAt(bytes, size, 24, 4) &&
                  wav.bytePerSec == fieldAt(bytes, size, 28, 4) &&
                  wav.bytePerBloc == fieldAt(bytes, size, 32, 2) &&
                  wav.bitsPerSample == fieldAt(bytes, size, 34, 2),
              "format fields differ from the file");
    } else {
        check(wav.data == nullptr, "samples stored by a failed load");
    }
    wav.clearData();
    return 0;
}
