// wavtrace: loads each WAV file named on the command line ("-" for standard
// input) and shows what the reader sees: the field trace on standard output, the
// reports on standard error, and for a file the reader refuses one line of its
// own that says where the file leaves the canonical layout and what is there.
#include <fcntl.h>
#include <modifreq/wavdata.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "layout.h"

namespace {

using namespace wavlayout;

constexpr const char* kUsage =
    "usage: wavtrace [--] FILE...\n"
    "       wavtrace -h | --help | --version\n";
// --help prints it after the usage.
constexpr const char* kDescription =
    "Reads each canonical PCM WAV FILE (RIFF header, 16-byte \"fmt \" block, \"data\";\n"
    "- for standard input) and prints the trace of its header fields on standard\n"
    "output. A file in any other layout is refused, with a line on standard error\n"
    "that says where it departs from the canonical one and what is found there.\n"
    "Exit status: 0 when every file loaded, 1 when any did not, 2 for a usage error.\n";

constexpr const char* kCanonicalOnly =
    "seul l'en-tete canonique de 44 octets est lu (RIFF, \"fmt \" de 16 octets, \"data\")";

constexpr unsigned kExtensibleFormat = 0xFFFE;

const char* kStandardInput = "/dev/stdin";

std::uint32_t littleEndian(const unsigned char* bytes, int n) {
    return static_cast<std::uint32_t>(WavData::fromLittleEndian(bytes, n));
}

// Outside text between double quotes, in the unit's one escaped form.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    out += WavData::printable(text);
    out += '"';
    return out;
}

// The name as the user gave it, made safe for the terminal.
std::string shownName(const char* name) {
    if (std::strcmp(name, "-") == 0) {
        return "entree standard";
    }
    return quoted(name);
}

// What the first n bytes of a refused file (n < kDataOffset when it is that
// short) hold where they first leave the canonical header: "octet 36: attendu
// ..., trouve ...". Empty when they do not leave it.
std::string departure(const unsigned char* head, int n) {
    for (int i = 0; i < kFieldCount; i++) {
        const HeaderField& f = kHeader[i];
        std::string where = "octet " + std::to_string(f.offset) + ": attendu " + f.name;
        if (n < f.offset + f.size) {
            return where + " (" + std::to_string(f.size) +
                   " octets), trouve la fin du fichier apres " + std::to_string(n) + " octets";
        }
        const unsigned char* at = head + f.offset;
        if (f.tag != nullptr && std::memcmp(at, f.tag, 4) != 0) {
            std::string found = quoted(std::string(reinterpret_cast<const char*>(at), 4));
            if (std::memcmp(at, "RIFX", 4) == 0) {
                found += " (RIFF gros-boutiste)";
            } else if (std::memcmp(at, "RF64", 4) == 0 || std::memcmp(at, "BW64", 4) == 0) {
                found += " (RIFF 64 bits)";
            } else if (f.opensChunk && n >= f.offset + 8) {
                found = "le bloc " + found + " de " + std::to_string(littleEndian(at + 4, 4)) +
                        " octets";
            }
            return where + " \"" + f.tag + "\", trouve " + found;
        }
        // A format body of another size moves every later field: it is where the file
        // leaves the layout, even though the reader trips only on the tag after it.
        if (i == kBlocSize && littleEndian(at, 4) != kFormatBodySize) {
            std::string found = std::to_string(littleEndian(at, 4));
            if (n >= kHeader[kAudioFormat].offset + 2 &&
                littleEndian(head + kHeader[kAudioFormat].offset, 2) == kExtensibleFormat) {
                found += " (WAVE_FORMAT_EXTENSIBLE)";
            }
            return where + " " + std::to_string(kFormatBodySize) + ", trouve " + found;
        }
    }
    return "";
}

// readHead's result for a file that is not regular: a pipe, a FIFO or a device gives
// what follows the bytes load took, not the file's start, and a FIFO whose writer has
// gone would keep the open waiting.
constexpr int kNotReadAgain = -2;

// Reads up to n bytes of fd, retrying after signals and short reads; -1 on a read
// error. (The library's own loop is private to it, and WavData::read does not say how
// many bytes came.)
ssize_t readUpTo(int fd, char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buffer + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Reads up to n bytes from the start of a regular file, which load refused; -1 when
// it cannot be read.
int readHead(const char* path, unsigned char* head, int n) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotReadAgain;
    }
    const ssize_t got = readUpTo(fd, reinterpret_cast<char*>(head), static_cast<std::size_t>(n));
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return static_cast<int>(got);
}

// wavtrace's own line after load's report, for a file that load refused (status
// 0), could not open (-1) or could not read (-6, a directory among others): the
// system's reason as load got it, or where a refused file leaves the layout.
void explain(const char* name, const char* path, int status) {
    std::string line = "wavtrace: " + shownName(name) + ": ";
    if (status == -1 || status == -6) {
        line += std::string(status == -1 ? "ouverture impossible: " : "illisible: ") +
                std::strerror(WavData::lastErrno());
        std::cerr << line << "\n";
        return;
    }
    unsigned char head[kDataOffset];
    const int n = readHead(path, head, kDataOffset);
    if (n == -1) {
        line += std::string("illisible: ") + std::strerror(errno);
    } else if (n == kNotReadAgain) {
        line +=
            std::string("refuse (pas un fichier ordinaire: la trace montre le champ refuse); ") +
            kCanonicalOnly;
    } else {
        const std::string at = departure(head, n);
        line += (at.empty() ? std::string("refuse") : at) + "; " + kCanonicalOnly;
    }
    std::cerr << line << "\n";
}

// Loads one file with its trace; true when it loaded.
bool trace(const char* name) {
    const char* path = std::strcmp(name, "-") == 0 ? kStandardInput : name;
    WavData wav;
    const int status = wav.load(path);
    if (status == 0 || status == -1 || status == -6) {
        explain(name, path, status);
    }
    return status == 1;
}

bool failStandardInput(const char* what) {
    std::cerr << "wavtrace: entree standard: " << what << ": " << std::strerror(errno) << "\n";
    return false;
}

// Whether the reader takes the header in: whole, with every tag the layout's. It
// checks nothing else before the samples.
bool headerTakenIn(const unsigned char* header, std::size_t n) {
    if (n < kDataOffset) {
        return false;
    }
    for (const HeaderField& f : kHeader) {
        if (f.tag != nullptr && std::memcmp(header + f.offset, f.tag, 4) != 0) {
            return false;
        }
    }
    return true;
}

// Makes standard input a file that load can open as /dev/stdin and read from
// its start, every time "-" is named. A regular file read from its start is one
// already. Anything else (a pipe, a terminal, a socket) is read once into an
// anonymous file in memory that takes its place, header first: a stream whose
// header the reader refuses is left after those 44 bytes, however much more it
// holds or announces. Past an accepted header, the samples that DataSize announces
// are read up to the stream's end and counted, but not kept: the trace shows none,
// so the file holds them as a hole of their length, which takes no memory, and load
// alone holds them, once, as it would a file's. False, reported, when that fails.
bool standardInputAsFile() {
    struct stat st;
    if (::fstat(0, &st) != 0) {
        return failStandardInput("fermee");
    }
    if (S_ISREG(st.st_mode) && ::lseek(0, 0, SEEK_CUR) == 0) {
        return true;
    }
    const int copy = ::memfd_create("wavtrace-stdin", MFD_CLOEXEC);
    if (copy < 0) {
        return failStandardInput("copie impossible");
    }
    static char buffer[1 << 16];
    const ssize_t header = readUpTo(0, buffer, kDataOffset);
    if (header < 0) {
        ::close(copy);
        return failStandardInput("lecture impossible");
    }
    const unsigned char* head = reinterpret_cast<const unsigned char*>(buffer);
    if (WavData::write(copy, head, static_cast<std::uint32_t>(header)) != 1) {
        ::close(copy);
        return failStandardInput("copie impossible");
    }
    std::uint64_t length = static_cast<std::uint64_t>(header);
    if (headerTakenIn(head, length)) {
        std::uint64_t left = littleEndian(head + kHeader[kDataSize].offset, 4);
        while (left > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, left));
            const ssize_t got = readUpTo(0, buffer, n);
            if (got < 0) {
                ::close(copy);
                return failStandardInput("lecture impossible");
            }
            length += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
            if (static_cast<std::size_t>(got) < n) {
                break;  // the stream's end
            }
        }
    }
    if (::ftruncate(copy, static_cast<off_t>(length)) != 0 || ::dup2(copy, 0) < 0) {
        ::close(copy);
        return failStandardInput("copie impossible");
    }
    ::close(copy);
    return true;
}

// Prints text on standard output; the status to exit with.
int printed(const std::string& text) {
    if (!(std::cout << text << std::flush)) {
        std::cerr << "wavtrace: ecriture de la sortie standard impossible\n";
        return 1;
    }
    return 0;
}

// The usage on standard error, after the message when there is one.
int usageError(const std::string& message) {
    if (!message.empty()) {
        std::cerr << "wavtrace: " << message << "\n";
    }
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (wavtrace FILE | head) or a file-size limit on the
    // copy of standard input makes the writes fail, which is reported, instead of
    // killing the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    const char* first = argc > 1 ? argv[1] : "";
    const bool help = std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0;
    const bool version = std::strcmp(first, "--version") == 0;
    if (argc == 2 && help) {
        return printed(std::string(kUsage) + kDescription);
    }
    if (argc == 2 && version) {
        return printed("wavtrace (modifreq) " MODIFREQ_VERSION "\n");
    }
    if (help || version) {
        return usageError("argument inattendu: " + quoted(argv[2]));
    }
    int files = 1;
    if (std::strcmp(first, "--") == 0) {
        files = 2;
    } else if (first[0] == '-' && first[1] != '\0') {
        return usageError("option inconnue: " + quoted(first));
    }
    if (files >= argc) {
        return usageError("");
    }

    bool standardInputNamed = false;
    for (int i = files; i < argc; i++) {
        standardInputNamed = standardInputNamed || std::strcmp(argv[i], "-") == 0;
    }
    const bool standardInputReady = !standardInputNamed || standardInputAsFile();
    int status = 0;
    for (int i = files; i < argc; i++) {
        const bool unreadable = std::strcmp(argv[i], "-") == 0 && !standardInputReady;
        if (unreadable || !trace(argv[i])) {
            status = 1;
        }
    }
    if (!std::cout.flush()) {
        std::cerr << "wavtrace: ecriture de la sortie standard impossible\n";
        return 1;
    }
    return status;
}
