#include <modifreq/wavdata.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <vector>

namespace {

// Header offsets of the canonical layout.
constexpr int kFileSizeOffset = 4;
constexpr int kRiffHeaderSize = 12;
constexpr int kFormatBlocSize = 24;
constexpr int kDataHeaderSize = 8;
// FileSize counts everything after its own field: the header's 36 bytes past it.
constexpr std::uint32_t kHeaderBytesAfterFileSize = 44 - kFileSizeOffset - 4;
constexpr std::uint32_t kFormatBodySize = 16;

// Error lines name this file by its base name, whatever path the build used.
const char* sourceFileName() {
    const char* slash = std::strrchr(__FILE__, '/');
    return slash != nullptr ? slash + 1 : __FILE__;
}

const char* errorText(int code) {
    switch (code) {
        case -1:
            return "ouverture du fichier";
        case -2:
            return "le fichier n'est pas au format WAVE";
        case -3:
            return "ecriture du fichier";
        case -4:
            return "donnees absentes";
        default:
            return "inconnue";
    }
}

// One line of the load trace; flushed at once so that the trace interleaves with the
// error reports on a terminal in the order they happen.
void traceLine(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

void traceField(const char* label, const std::string& value) {
    traceLine(std::string("| ") + label);
    traceLine("|    ->" + value);
    traceLine("|");
}

// The tag up to its first zero byte, with every byte outside printable ASCII written
// as \xNN, so that a file cannot send control sequences to the terminal.
std::string printableTag(const unsigned char* bytes) {
    std::string text;
    for (; *bytes != 0; bytes++) {
        if (*bytes >= 0x20 && *bytes <= 0x7E) {
            text += static_cast<char>(*bytes);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", *bytes);
            text += escaped;
        }
    }
    return text;
}

// Bytes left between the stream's position and its end, or -1 when the stream cannot
// tell (a pipe, or a stream already past its end).
std::streamoff bytesLeft(std::ifstream& in) {
    const std::streampos here = in.tellg();
    if (here == std::streampos(-1)) {
        return -1;
    }
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.clear();
    in.seekg(here);
    return end == std::streampos(-1) || end < here ? -1 : end - here;
}

// At most n bytes, stopping at the end of the stream, in a new array of count + 1 bytes
// ending with a zero byte. A size field that announces more than the file holds
// therefore never makes the array larger than the file.
unsigned char* readAvailable(std::ifstream& in, std::uint32_t n, std::uint32_t& count) {
    std::vector<unsigned char> bytes;
    const std::streamoff left = bytesLeft(in);
    if (left >= 0) {
        bytes.reserve(static_cast<std::size_t>(std::min<std::streamoff>(n, left)));
    }
    while (bytes.size() < n) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            break;
        }
        bytes.push_back(static_cast<unsigned char>(c));
    }
    count = static_cast<std::uint32_t>(bytes.size());
    unsigned char* array = new unsigned char[bytes.size() + 1];
    std::copy(bytes.begin(), bytes.end(), array);
    array[bytes.size()] = 0;
    return array;
}

// One header field: a tag checked against `tag`, or (tag null) a little-endian number
// stored into *dest when dest is not null.
struct HeaderField {
    const char* tag;
    int n;
    const char* label;
    std::uint32_t* dest;
};

// Reads and traces the fields in order; stops at the first result of 0 or less.
int readFields(std::ifstream& in, std::initializer_list<HeaderField> fields) {
    for (const HeaderField& f : fields) {
        const int r = f.tag != nullptr ? WavData::testString(in, f.tag, f.n, f.label)
                                       : WavData::testInt(in, f.n, f.label, f.dest);
        if (r <= 0) {
            return r;
        }
    }
    return 1;
}

}  // namespace

WavData::WavData(WavData&& other) noexcept
    : audioFormat(other.audioFormat),
      nbrChanel(other.nbrChanel),
      frequency(other.frequency),
      bytePerBloc(other.bytePerBloc),
      bytePerSec(other.bytePerSec),
      bitsPerSample(other.bitsPerSample),
      data(other.data),
      datasize(other.datasize) {
    other.data = nullptr;
}

WavData& WavData::operator=(WavData&& other) noexcept {
    if (this != &other) {
        delete[] data;
        audioFormat = other.audioFormat;
        nbrChanel = other.nbrChanel;
        frequency = other.frequency;
        bytePerBloc = other.bytePerBloc;
        bytePerSec = other.bytePerSec;
        bitsPerSample = other.bitsPerSample;
        data = other.data;
        datasize = other.datasize;
        other.data = nullptr;
    }
    return *this;
}

int WavData::error(int code, int line) {
    report(line, errorText(code));
    return code;
}

void WavData::report(int line, const std::string& message) {
    std::cerr << "Erreur " << sourceFileName() << " L" << line << ": " << message << "\n";
}

void WavData::toLittleEndian(unsigned char* dest, std::uint32_t value, int n) {
    for (int i = 0; i < n; i++) {
        dest[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

unsigned char* WavData::toLittleEndian(std::uint32_t value, int n) {
    unsigned char* bytes = new unsigned char[n];
    toLittleEndian(bytes, value, n);
    return bytes;
}

int WavData::fromLittleEndian(const unsigned char* src, int n) {
    std::uint32_t value = 0;
    for (int i = n - 1; i >= 0; i--) {
        value = (value << 8) + src[i];
    }
    return static_cast<int>(value);
}

void WavData::write(std::ofstream& out, const unsigned char* bytes, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; i++) {
        out.put(static_cast<char>(bytes[i]));
    }
}

int WavData::saveFormatBloc(std::ofstream& out) const {
    unsigned char bloc[kRiffHeaderSize];
    std::memcpy(bloc, "RIFF", 4);
    toLittleEndian(bloc + 4, datasize + kHeaderBytesAfterFileSize, 4);
    std::memcpy(bloc + 8, "WAVE", 4);
    write(out, bloc, kRiffHeaderSize);
    return 1;
}

int WavData::saveDescriptionBloc(std::ofstream& out) const {
    unsigned char bloc[kFormatBlocSize];
    std::memcpy(bloc, "fmt ", 4);
    toLittleEndian(bloc + 4, kFormatBodySize, 4);
    std::cout << audioFormat << "\n";
    toLittleEndian(bloc + 8, audioFormat, 2);
    toLittleEndian(bloc + 10, nbrChanel, 2);
    toLittleEndian(bloc + 12, frequency, 4);
    toLittleEndian(bloc + 16, bytePerSec, 4);
    toLittleEndian(bloc + 20, bytePerBloc, 2);
    toLittleEndian(bloc + 22, bitsPerSample, 2);
    write(out, bloc, kFormatBlocSize);
    return 1;
}

int WavData::saveDataBloc(std::ofstream& out) const {
    unsigned char bloc[kDataHeaderSize];
    std::memcpy(bloc, "data", 4);
    toLittleEndian(bloc + 4, datasize, 4);
    write(out, bloc, kDataHeaderSize);
    if (datasize > 0) {
        write(out, data, datasize);
    }
    return 1;
}

int WavData::save(const char* fileName) const {
    std::cout << "Save file: \"" << fileName << "\"\n\n";
    // Checked before opening, so that a record without samples never truncates the target.
    if (data == nullptr && datasize > 0) {
        return error(-4, __LINE__);
    }
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out) {
        return error(-1, __LINE__);
    }
    saveFormatBloc(out);
    saveDescriptionBloc(out);
    saveDataBloc(out);
    // A full disk or an I/O error shows only once the buffered bytes reach the file.
    out.flush();
    const bool written = out.good();
    out.close();
    if (!written || out.fail()) {
        return error(-3, __LINE__);
    }
    return 1;
}

int WavData::load(const char* fileName) {
    traceLine(std::string("Load file: \"") + fileName + "\"");
    traceLine("");
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        return error(-1, __LINE__);
    }
    if (openFormatBloc(in) != 1 || openDescriptionBloc(in) != 1 || openDataBloc(in) != 1) {
        in.close();
        return 0;
    }
    traceLine("close file");
    in.close();
    traceLine("file closed");
    return 1;
}

int WavData::openFormatBloc(std::ifstream& in) {
    traceLine("[Bloc de declaration d'un fichier au format WAVE]");
    traceLine("|");
    const int r = readFields(
        in, {{"RIFF", 4, "FileTypeBlocID  (4 octets) : Constante 'RIFF'", nullptr},
             {nullptr, 4, "FileSize        (4 octets) : Taille du fichier moins 8 octets", nullptr},
             {"WAVE", 4, "FileFormatID    (4 octets) : Format = 'WAVE'", nullptr}});
    if (r <= 0) {
        return r;
    }
    traceLine("");
    return 1;
}

int WavData::openDescriptionBloc(std::ifstream& in) {
    traceLine("[Bloc decrivant le format audio]");
    traceLine("|");
    return readFields(
        in,
        {{"fmt ", 4, "FormatBlocID    (4 octets) : Identifiant 'fmt'", nullptr},
         {nullptr, 4, "BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)",
          nullptr},
         {nullptr, 2,
          "AudioFormat     (2 octets) : Format du stockage dans le fichier (1: PCM, ...)",
          &audioFormat},
         {nullptr, 2, "NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)", &nbrChanel},
         {nullptr, 4, "Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)",
          &frequency},
         {nullptr, 4, "BytePerSec      (4 octets) : Nombre d'octets a lire par seconde",
          &bytePerSec},
         {nullptr, 2, "BytePerBloc     (2 octets) : Nombre d'octets par bloc d'echantillonnage",
          &bytePerBloc},
         {nullptr, 2, "BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un echantillon",
          &bitsPerSample}});
}

int WavData::openDataBloc(std::ifstream& in) {
    traceLine("[Bloc des donnees]");
    const int r = readFields(
        in, {{"data", 4, "DataBlocID      (4 octets) : Constante 'data'", nullptr},
             {nullptr, 4, "DataSize        (4 octets) : Nombre d'octets des donnees", &datasize}});
    if (r <= 0) {
        return r;
    }
    traceLine(
        "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du Canal 2] "
        "[Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal 2]");
    traceLine("");
    clearData();
    std::uint32_t count = 0;
    data = readAvailable(in, datasize, count);
    // A short data block keeps what is there rather than inventing the missing samples.
    if (count < datasize) {
        report(__LINE__, "donnees tronquees: " + std::to_string(datasize) + " octets annonces, " +
                             std::to_string(count) + " lus");
        datasize = count;
    }
    return 1;
}

int WavData::testString(std::ifstream& in, const char* expected, int n, const char* label) {
    unsigned char* bytes = read(in, static_cast<std::uint32_t>(n));
    traceField(label, printableTag(bytes));
    const bool same = comp(bytes, reinterpret_cast<const unsigned char*>(expected), n);
    delete[] bytes;
    if (!same) {
        return error(-2, __LINE__);
    }
    return 1;
}

int WavData::testInt(std::ifstream& in, int n, const char* label, std::uint32_t* dest) {
    unsigned char* bytes = read(in, static_cast<std::uint32_t>(n));
    const std::uint32_t value = static_cast<std::uint32_t>(fromLittleEndian(bytes, n));
    delete[] bytes;
    traceField(label, std::to_string(value));
    if (dest != nullptr) {
        *dest = value;
    }
    return 1;
}

unsigned char* WavData::read(std::ifstream& in, std::uint32_t n) {
    unsigned char* bytes = new unsigned char[static_cast<std::size_t>(n) + 1];
    for (std::uint32_t i = 0; i < n; i++) {
        // Past the end, get() gives EOF, which narrows to 0xFF: no tag contains it.
        bytes[i] = static_cast<unsigned char>(in.get());
    }
    bytes[n] = 0;
    return bytes;
}

bool WavData::comp(const unsigned char* a, const unsigned char* b, int n) {
    for (int i = 0; i < n; i++) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}
