// One load and one save of a WAV file, the way a given reader does it, so that each
// way can be timed as a process of its own:
//     wav_bench modifreq|sndfile|readwrite IN OUT
// modifreq: WavData::load then WavData::save (the trace goes to stdout).
// sndfile:  libsndfile's sf_read_raw of the whole data block into one buffer, then
//           sf_write_raw of it into a file opened with the same format.
// readwrite: the floor, one read() of the whole file into one buffer and one write().
#include <fcntl.h>
#include <modifreq/wavdata.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "wav_bench: %s\n", what);
    return 1;
}

int withModifreq(const char* in, const char* out) {
    WavData wav;
    if (wav.load(in) != 1) {
        return fail("load failed");
    }
    return wav.save(out) == 1 ? 0 : fail("save failed");
}

int withSndfile(const char* in, const char* out) {
    SF_INFO info{};
    SNDFILE* src = sf_open(in, SFM_READ, &info);
    if (src == nullptr) {
        return fail(sf_strerror(nullptr));
    }
    const sf_count_t frameBytes =
        info.channels * ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 ? 2 : 1);
    const sf_count_t bytes = info.frames * frameBytes;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[static_cast<std::size_t>(bytes)]);
    const bool read = sf_read_raw(src, buf.get(), bytes) == bytes;
    sf_close(src);
    if (!read) {
        return fail("sf_read_raw fell short");
    }
    SNDFILE* dst = sf_open(out, SFM_WRITE, &info);
    if (dst == nullptr) {
        return fail(sf_strerror(nullptr));
    }
    const bool written = sf_write_raw(dst, buf.get(), bytes) == bytes;
    return sf_close(dst) == 0 && written ? 0 : fail("sf_write_raw failed");
}

int withReadWrite(const char* in, const char* out) {
    const int src = open(in, O_RDONLY);
    struct stat st;
    if (src < 0 || fstat(src, &st) != 0) {
        return fail("cannot open the input");
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t r = read(src, buf.get() + done, size - done);
        if (r <= 0) {
            return fail("read fell short");
        }
        done += static_cast<std::size_t>(r);
    }
    close(src);
    const int dst = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (dst < 0) {
        return fail("cannot open the output");
    }
    for (done = 0; done < size;) {
        const ssize_t w = write(dst, buf.get() + done, size - done);
        if (w <= 0) {
            return fail("write failed");
        }
        done += static_cast<std::size_t>(w);
    }
    return close(dst) == 0 ? 0 : fail("close failed");
}

int dispatch(const std::string& way, const char* in, const char* out) {
    if (way == "modifreq") {
        return withModifreq(in, out);
    }
    if (way == "sndfile") {
        return withSndfile(in, out);
    }
    if (way == "readwrite") {
        return withReadWrite(in, out);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return fail("usage: wav_bench modifreq|sndfile|readwrite IN OUT");
    }
    const int status = dispatch(argv[1], argv[2], argv[3]);
    printPeakResident();
    return status;
}
