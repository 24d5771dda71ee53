// The floor of the whole run: a C++ program, linked like modifreq, that only
// writes what modifreq writes, its standard output and its file, both known in
// advance (embedded at build time from a run of the program). The run's speed
// is quoted against it.
#include <cstddef>
#include <cstdio>
#include <fstream>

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

int main() {
    const std::size_t printed =
        static_cast<std::size_t>(modifreq_floor_stdout_end - modifreq_floor_stdout);
    std::fwrite(modifreq_floor_stdout, 1, printed, stdout);
    std::ofstream file("modifreq.WAV", std::ios::binary | std::ios::trunc);
    file.write(modifreq_floor_wav, modifreq_floor_wav_end - modifreq_floor_wav);
    file.close();
    return std::fflush(stdout) == 0 && !std::ferror(stdout) && file ? 0 : 1;
}
