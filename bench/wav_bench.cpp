// One load and one save of a WAV file, or one load alone, the way a given reader does
// it, so that each way can be timed as a process of its own:
//     wav_bench modifreq|sndfile|readwrite|durable IN OUT
//     wav_bench modifreq-load|sndfile-load|read IN
// modifreq: WavData::load then WavData::save (the trace goes to stdout).
// sndfile:  libsndfile's sf_read_raw of the whole data block into one buffer, then
//           sf_write_raw of it into a file opened with the same format.
// readwrite: the floor, one read() of the whole file into one buffer and one write().
//     wav_bench sndfile-load-advised|read-advised IN
// The -load ways and read stop once the samples are in memory (and released). The
// -advised ones read into a buffer prepared as WavData::load prepares its own (pages
// faulted in at once from 512 KiB, huge pages from 8 MiB), so that what that advice
// gains shows apart from the rest of the reader's work.
// On stderr, as it ends: the process's peak resident set (VmHWM) and the seconds the
// way itself took ("work:"), without the start and the end of the process, which are
// the same for every way and would hide a difference at small sizes.
// durable:  the floor of a replacement that survives a power loss, as careful editors
//           write: the same read, one write() into a new file beside OUT, fdatasync,
//           rename over OUT, fsync of the directory.
#include <fcntl.h>
#include <modifreq/wavdata.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "wav_bench: %s\n", what);
    return 1;
}

bool advised = false;  // the -advised ways

// A buffer of n bytes for samples, advised as the reader advises its own when asked.
std::unique_ptr<unsigned char[]> sampleBuffer(std::size_t n) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[n]);
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t first =
        (reinterpret_cast<std::uintptr_t>(buf.get()) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buf.get()) + n) & ~(page - 1);
    if (advised && n >= (std::size_t{1} << 19) && end > first) {
        void* const at = reinterpret_cast<void*>(first);
        madvise(at, end - first, n >= (std::size_t{1} << 23) ? MADV_HUGEPAGE : MADV_POPULATE_WRITE);
    }
    return buf;
}

int withModifreq(const char* in, const char* out) {
    WavData wav;
    if (wav.load(in) != 1) {
        return fail("load failed");
    }
    return wav.save(out) == 1 ? 0 : fail("save failed");
}

int loadWithModifreq(const char* in) {
    WavData wav;
    return wav.load(in) == 1 ? 0 : fail("load failed");
}

// The whole data block through libsndfile into one new buffer; null when that fails.
std::unique_ptr<unsigned char[]> sndfileSamples(const char* in, SF_INFO& info, sf_count_t& bytes) {
    SNDFILE* src = sf_open(in, SFM_READ, &info);
    if (src == nullptr) {
        fail(sf_strerror(nullptr));
        return nullptr;
    }
    const sf_count_t frameBytes =
        info.channels * ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2 : 1);
    bytes = info.frames * frameBytes;
    std::unique_ptr<unsigned char[]> buf = sampleBuffer(static_cast<std::size_t>(bytes));
    const bool read = sf_read_raw(src, buf.get(), bytes) == bytes;
    sf_close(src);
    if (!read) {
        fail("sf_read_raw fell short");
        return nullptr;
    }
    return buf;
}

int loadWithSndfile(const char* in) {
    SF_INFO info{};
    sf_count_t bytes = 0;
    return sndfileSamples(in, info, bytes) != nullptr ? 0 : 1;
}

int withSndfile(const char* in, const char* out) {
    SF_INFO info{};
    sf_count_t bytes = 0;
    const std::unique_ptr<unsigned char[]> buf = sndfileSamples(in, info, bytes);
    if (buf == nullptr) {
        return 1;
    }
    SNDFILE* dst = sf_open(out, SFM_WRITE, &info);
    if (dst == nullptr) {
        return fail(sf_strerror(nullptr));
    }
    const bool written = sf_write_raw(dst, buf.get(), bytes) == bytes;
    return sf_close(dst) == 0 && written ? 0 : fail("sf_write_raw failed");
}

// The whole file with one read() into one new buffer; null when that fails.
std::unique_ptr<unsigned char[]> wholeFile(const char* in, std::size_t& size) {
    const int src = open(in, O_RDONLY);
    struct stat st;
    if (src < 0 || fstat(src, &st) != 0) {
        fail("cannot open the input");
        return nullptr;
    }
    size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<unsigned char[]> buf = sampleBuffer(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t r = read(src, buf.get() + done, size - done);
        if (r <= 0) {
            fail("read fell short");
            return nullptr;
        }
        done += static_cast<std::size_t>(r);
    }
    close(src);
    return buf;
}

int withRead(const char* in) {
    std::size_t size = 0;
    return wholeFile(in, size) != nullptr ? 0 : 1;
}

// size bytes of buf written to fd, however many write() calls that takes.
bool writeWhole(int fd, const unsigned char* buf, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = write(fd, buf + done, size - done);
        if (w <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

int withReadWrite(const char* in, const char* out) {
    std::size_t size = 0;
    const std::unique_ptr<unsigned char[]> buf = wholeFile(in, size);
    if (buf == nullptr) {
        return 1;
    }
    const int dst = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (dst < 0) {
        return fail("cannot open the output");
    }
    if (!writeWhole(dst, buf.get(), size)) {
        return fail("write failed");
    }
    return close(dst) == 0 ? 0 : fail("close failed");
}

int withDurableReplace(const char* in, const char* out) {
    std::size_t size = 0;
    const std::unique_ptr<unsigned char[]> buf = wholeFile(in, size);
    if (buf == nullptr) {
        return 1;
    }
    const std::string target = out, temp = target + ".tmp";
    const std::size_t slash = target.rfind('/');
    const std::string dirName = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int dst = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (dst < 0) {
        return fail("cannot create the temporary");
    }
    if (!writeWhole(dst, buf.get(), size)) {
        return fail("write failed");
    }
    const int dir = open(dirName.c_str(), O_RDONLY | O_DIRECTORY);
    if (fdatasync(dst) != 0 || close(dst) != 0 || rename(temp.c_str(), out) != 0 || dir < 0 ||
        fsync(dir) != 0) {
        return fail("flush or rename failed");
    }
    return close(dir) == 0 ? 0 : fail("close failed");
}

int dispatch(const std::string& way, const char* in, const char* out) {
    if (way == "sndfile-load-advised" || way == "read-advised") {
        advised = true;
        return way == "read-advised" ? withRead(in) : loadWithSndfile(in);
    }
    if (way == "modifreq-load") {
        return loadWithModifreq(in);
    }
    if (way == "sndfile-load") {
        return loadWithSndfile(in);
    }
    if (way == "read") {
        return withRead(in);
    }
    if (out == nullptr) {
        return fail("no output named");
    }
    if (way == "modifreq") {
        return withModifreq(in, out);
    }
    if (way == "sndfile") {
        return withSndfile(in, out);
    }
    if (way == "readwrite") {
        return withReadWrite(in, out);
    }
    if (way == "durable") {
        return withDurableReplace(in, out);
    }
    return fail("unknown way");
}

// The process's peak resident set, from the kernel's own count (VmHWM): unlike the
// parent's rusage, it does not start from the size of the process that spawned us.
void printPeakResident() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            std::fprintf(stderr, "%s", line);
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
}

double seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        return fail(
            "usage: wav_bench modifreq|sndfile|readwrite|durable IN OUT\n"
            "       wav_bench modifreq-load|sndfile-load|read IN\n"
            "       wav_bench sndfile-load-advised|read-advised IN");
    }
    const double start = seconds();
    const int status = dispatch(argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
    const double work = seconds() - start;
    printPeakResident();
    std::fprintf(stderr, "work: %.9f\n", work);
    return status;
}
