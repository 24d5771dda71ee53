// wavtrace: loads each WAV file named on the command line and shows what the
// reader sees: the field trace on standard output, the reports on standard error.
#include <csignal>
#include <cstring>
#include <iostream>

#include <modifreq/wavdata.h>

namespace {

constexpr const char* kUsage =
    "usage: wavtrace [--] FILE...\n"
    "Reads each canonical PCM WAV FILE (RIFF header, 16-byte \"fmt \" block, \"data\")\n"
    "and prints the trace of its header fields. Exit status: 0 when every file\n"
    "loaded, 1 when any did not, 2 for a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage;
        return std::cout.flush() ? 0 : 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
        first = 2;
    } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
        std::cerr << "wavtrace: option inconnue: " << argv[1] << "\n" << kUsage;
        return 2;
    }
    if (first >= argc) {
        std::cerr << kUsage;
        return 2;
    }
    // A reader that goes away (wavtrace FILE | head) makes the writes fail, which
    // is reported below, instead of killing the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
    int status = 0;
    for (int i = first; i < argc; i++) {
        WavData wav;
        if (wav.load(argv[i]) != 1) {
            status = 1;
        }
    }
    if (!std::cout.flush()) {
        std::cerr << "wavtrace: ecriture de la sortie standard impossible\n";
        return 1;
    }
    return status;
}
