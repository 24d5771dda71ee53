// The floor of the whole run: a process that only writes what modifreq writes,
// its standard output and its file, both known in advance (embedded at build
// time from a run of the program). The run's speed is quoted against it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

asm(".pushsection .rodata\n"
    ".balign 64\n"
    "modifreq_floor_stdout:\n"
    ".incbin \"" MODIFREQ_FLOOR_STDOUT "\"\n"
    "modifreq_floor_stdout_end:\n"
    ".balign 64\n"
    "modifreq_floor_wav:\n"
    ".incbin \"" MODIFREQ_FLOOR_WAV "\"\n"
    "modifreq_floor_wav_end:\n"
    ".popsection\n");

extern "C" const char modifreq_floor_stdout[], modifreq_floor_stdout_end[];
extern "C" const char modifreq_floor_wav[], modifreq_floor_wav_end[];

namespace {

bool writeAll(int fd, const char* begin, const char* end) {
    while (begin < end) {
        const ssize_t n = write(fd, begin, static_cast<std::size_t>(end - begin));
        if (n < 0 && errno != EINTR) {
            return false;
        }
        begin += n > 0 ? n : 0;
    }
    return true;
}

}  // namespace

int main() {
    const bool printed = writeAll(1, modifreq_floor_stdout, modifreq_floor_stdout_end);
    const int fd = open("modifreq.WAV", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool saved = fd >= 0 && writeAll(fd, modifreq_floor_wav, modifreq_floor_wav_end);
    return printed && saved && (fd < 0 || close(fd) == 0) ? 0 : 1;
}
