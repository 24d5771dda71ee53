// The floor of the whole run: a C++ program, linked like modifreq, that only
// writes what modifreq writes, its standard output and its file, both known in
// advance (embedded at build time from a run of the program), and replaces the
// file durably: a temporary file beside it, written, flushed to the disk
// (fdatasync) and renamed over the old one, so that a crash leaves the old
// file or the new one, whole. The run's speed is quoted against it.
// `modifreq_floor --no-flush` leaves out the fdatasync: the floor of a run
// whose save does not flush. `modifreq_floor --flush-directory` flushes the
// directory too once the rename is made (fsync), as a save must for the rename
// itself to survive a power loss: more than the floor the run is quoted
// against, shown beside it for what that flush costs.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

asm(".pushsection .rodata\n"
    ".balign 64\n"
    "modifreq_floor_stdout:\n"
    ".incbin \"" MODIFREQ_FLOOR_STDOUT
    "\"\n"
    "modifreq_floor_stdout_end:\n"
    ".balign 64\n"
    "modifreq_floor_wav:\n"
    ".incbin \"" MODIFREQ_FLOOR_WAV
    "\"\n"
    "modifreq_floor_wav_end:\n"
    ".popsection\n");

extern "C" const char modifreq_floor_stdout[], modifreq_floor_stdout_end[];
extern "C" const char modifreq_floor_wav[], modifreq_floor_wav_end[];

namespace {

bool writeAll(int fd, const char* p, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, p, size);
        if (written <= 0) {
            return false;
        }
        p += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool flush = !(argc == 2 && std::strcmp(argv[1], "--no-flush") == 0);
    const bool flushDirectory = argc == 2 && std::strcmp(argv[1], "--flush-directory") == 0;
    const std::size_t printed =
        static_cast<std::size_t>(modifreq_floor_stdout_end - modifreq_floor_stdout);
    std::fwrite(modifreq_floor_stdout, 1, printed, stdout);
    const char* const temporary = "modifreq.WAV.floor";
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool saved = fd >= 0 &&
                 writeAll(fd, modifreq_floor_wav,
                          static_cast<std::size_t>(modifreq_floor_wav_end - modifreq_floor_wav)) &&
                 (!flush || fdatasync(fd) == 0);
    saved = fd >= 0 && close(fd) == 0 && saved && rename(temporary, "modifreq.WAV") == 0;
    if (saved && flushDirectory) {
        const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        saved = dir >= 0 && fsync(dir) == 0;
        saved = dir >= 0 && close(dir) == 0 && saved;
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) && saved ? 0 : 1;
}
