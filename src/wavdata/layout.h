// The canonical 44-byte header, field by field: where each field lies, the tag it must
// hold, the label the trace gives it. The reader checks and traces the fields in this
// order; wavtrace says with it where a refused file leaves the layout. Numbers are
// little-endian; the samples follow the header.
#ifndef MODIFREQ_WAVDATA_LAYOUT_H
#define MODIFREQ_WAVDATA_LAYOUT_H

#include <string_view>

namespace wavlayout {

enum Field {
    kFileTypeBlocID,
    kFileSize,
    kFileFormatID,
    kFormatBlocID,
    kBlocSize,
    kAudioFormat,
    kNbrCanaux,
    kFrequence,
    kBytePerSec,
    kBytePerBloc,
    kBitsPerSample,
    kDataBlocID,
    kDataSize,
    kFieldCount
};

struct HeaderField {
    int offset;
    int size;
    const char* tag;  // the 4 bytes the field must hold; null for a number
    // A tag that opens a chunk: where another is found in its place, that chunk's
    // size follows it.
    bool opensChunk;
    const char* name;
    const char* label;  // the name padded to 16 characters, then what the field holds
};

inline constexpr HeaderField kHeader[kFieldCount] = {
    {0, 4, "RIFF", false, "FileTypeBlocID", "FileTypeBlocID  (4 octets) : Constante 'RIFF'"},
    {4, 4, nullptr, false, "FileSize",
     "FileSize        (4 octets) : Taille du fichier moins 8 octets"},
    {8, 4, "WAVE", false, "FileFormatID", "FileFormatID    (4 octets) : Format = 'WAVE'"},
    {12, 4, "fmt ", true, "FormatBlocID", "FormatBlocID    (4 octets) : Identifiant 'fmt'"},
    {16, 4, nullptr, false, "BlocSize",
     "BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)"},
    {20, 2, nullptr, false, "AudioFormat",
     "AudioFormat     (2 octets) : Format du stockage dans le fichier (1: PCM, ...)"},
    {22, 2, nullptr, false, "NbrCanaux",
     "NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)"},
    {24, 4, nullptr, false, "Frequence",
     "Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)"},
    {28, 4, nullptr, false, "BytePerSec",
     "BytePerSec      (4 octets) : Nombre d'octets a lire par seconde"},
    {32, 2, nullptr, false, "BytePerBloc",
     "BytePerBloc     (2 octets) : Nombre d'octets par bloc d'echantillonnage"},
    {34, 2, nullptr, false, "BitsPerSample",
     "BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un echantillon"},
    {36, 4, "data", true, "DataBlocID", "DataBlocID      (4 octets) : Constante 'data'"},
    {40, 4, nullptr, false, "DataSize", "DataSize        (4 octets) : Nombre d'octets des donnees"},
};

// The three blocks the file is written and read in: the RIFF header, the format
// description and the data block's header, which the samples follow.
inline constexpr int kRiffHeaderSize = kHeader[kFormatBlocID].offset;
inline constexpr int kFormatBlocSize = kHeader[kDataBlocID].offset - kRiffHeaderSize;
// The header's size, where the samples start.
inline constexpr int kDataOffset = kHeader[kDataSize].offset + kHeader[kDataSize].size;
inline constexpr int kDataHeaderSize = kDataOffset - kHeader[kDataBlocID].offset;
// The body of the format description, which BlocSize gives.
inline constexpr unsigned kFormatBodySize =
    kHeader[kDataBlocID].offset - kHeader[kBlocSize].offset - kHeader[kBlocSize].size;

// The fields tile the header in order, and each label starts with its name.
constexpr bool consistent() {
    int next = 0;
    for (const HeaderField& f : kHeader) {
        const std::string_view label = f.label, name = f.name;
        if (f.offset != next || (f.tag != nullptr && f.size != 4) || label.size() <= 16 ||
            label.substr(0, name.size()) != name ||
            label.find_first_not_of(' ', name.size()) != 16) {
            return false;
        }
        next += f.size;
    }
    return next == kDataOffset && kDataOffset == 44 && kFormatBodySize == 16u;
}
static_assert(consistent(), "the header table does not describe the 44-byte layout");

}  // namespace wavlayout

#endif
