#include "wavdata.h"

#include <cstring>
#include <iostream>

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

}  // namespace

int WavData::error(int code, int line) {
    std::cerr << "Erreur " << sourceFileName() << " L" << line << ": " << errorText(code) << "\n";
    return code;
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
