// One load and one save of a WAV file, the way a given reader does it, so that each
// way can be timed as a process of its own:
//     wav_bench modifreq|sndfile|readwrite|durable IN OUT
// modifreq: WavData::load then WavData::save (the trace goes to stdout).
// sndfile:  libsndfile's sf_read_raw of the whole data block into one buffer, then
//           sf_write_raw of it into a file opened with the same format.
// readwrite: the floor, one read() of the whole file into one buffer and one write().
// durable:  the floor of a replacement that survives a power loss, as careful editors
//           write: the same read, one write() into a new file beside OUT, fdatasync,
//           rename over OUT, fsync of the directory.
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

// The whole of `in` in one buffer; false when it cannot be read.
bool readWhole(const char* in, std::unique_ptr<unsigned char[]>& buf, std::size_t& size) {
    const int src = open(in, O_RDONLY);
    struct stat st;
    if (src < 0 || fstat(src, &st) != 0) {
        return false;
    }
    size = static_cast<std::size_t>(st.st_size);
    buf.reset(new unsigned char[size]);
    for (std::size_t done = 0; done < size;) {
        const ssize_t r = read(src, buf.get() + done, size - done);
        if (r <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(r);
    }
    return close(src) == 0;
}

int withReadWrite(const char* in, const char* out) {
    std::unique_ptr<unsigned char[]> buf;
    std::size_t size = 0;
    if (!readWhole(in, buf, size)) {
        return fail("cannot read the input");
    }
    const int dst = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (dst < 0) {
        return fail("cannot open the output");
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = write(dst, buf.get() + done, size - done);
        if (w <= 0) {
            return fail("write failed");
        }
        done += static_cast<std::size_t>(w);
    }
    return close(dst) == 0 ? 0 : fail("close failed");
}

int withDurableReplace(const char* in, const char* out) {
    std::unique_ptr<unsigned char[]> buf;
    std::size_t size = 0;
    if (!readWhole(in, buf, size)) {
        return fail("cannot read the input");
    }
    const std::string target = out, temp = target + ".tmp";
    const std::size_t slash = target.rfind('/');
    const std::string dirName = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const int dst = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (dst < 0) {
        return fail("cannot create the temporary");
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t w = write(dst, buf.get() + done, size - done);
        if (w <= 0) {
            return fail("write failed");
        }
        done += static_cast<std::size_t>(w);
    }
    const int dir = open(dirName.c_str(), O_RDONLY | O_DIRECTORY);
    if (fdatasync(dst) != 0 || close(dst) != 0 || rename(temp.c_str(), out) != 0 || dir < 0 ||
        fsync(dir) != 0) {
        return fail("flush or rename failed");
    }
    return close(dir) == 0 ? 0 : fail("close failed");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return fail("usage: wav_bench modifreq|sndfile|readwrite|durable IN OUT");
    }
    const int status = dispatch(argv[1], argv[2], argv[3]);
    printPeakResident();
    return status;
}
