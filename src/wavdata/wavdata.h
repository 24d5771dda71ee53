// One PCM WAV file in memory: six header fields and the sample bytes, saved in
// the canonical 44-byte-header layout (RIFF header, 16-byte "fmt " body, "data").
//
// Usage:
//     WavData wav;
//     wav.setAudioFormat(1); wav.setNbrChanel(1); wav.setFrequency(22400);
//     wav.setBytePerBloc(1); wav.setBytePerSec(22400); wav.setBitsPerSample(8);
//     wav.setDatasize(n); wav.setData(new unsigned char[n]);  // the record owns it now
//     if (wav.save("out.wav") != 1) { /* reported on stderr */ }
//
// Status codes returned by the fallible operations, each also reported by error():
//      1  success
//     -1  "ouverture du fichier": the file cannot be opened or created
//     -3  "ecriture du fichier": writing or closing the file failed
//     -4  "donnees absentes": datasize > 0 but no sample array is held
// The record checks no field against another: it writes what it holds.
#ifndef MODIFREQ_WAVDATA_H
#define MODIFREQ_WAVDATA_H

#include <cstdint>
#include <fstream>

class WavData {
  public:
    std::uint32_t audioFormat;  // 1 means PCM
    std::uint32_t nbrChanel;
    std::uint32_t frequency;    // sample frames per second
    std::uint32_t bytePerBloc;  // bytes per frame, all channels together
    std::uint32_t bytePerSec;
    std::uint32_t bitsPerSample;
    unsigned char* data;  // the data block's bytes as stored; owned; null when none
    std::uint32_t datasize;

    // Holds no samples; the numeric fields start at zero until set.
    WavData()
        : audioFormat(0),
          nbrChanel(0),
          frequency(0),
          bytePerBloc(0),
          bytePerSec(0),
          bitsPerSample(0),
          data(nullptr),
          datasize(0) {}

    void setAudioFormat(std::uint32_t v) { audioFormat = v; }
    void setNbrChanel(std::uint32_t v) { nbrChanel = v; }
    void setFrequency(std::uint32_t v) { frequency = v; }
    void setBytePerBloc(std::uint32_t v) { bytePerBloc = v; }
    void setBytePerSec(std::uint32_t v) { bytePerSec = v; }
    void setBitsPerSample(std::uint32_t v) { bitsPerSample = v; }
    // Takes ownership of an array-new'd array; an array already held is not released.
    void setData(unsigned char* d) { data = d; }
    // Releases the held array (array-delete) and sets data to null; datasize stays.
    void clearData() {
        delete[] data;
        data = nullptr;
    }
    void setDatasize(std::uint32_t v) { datasize = v; }

    // Writes "Erreur wavdata.cpp L<line>: <text of code>" to stderr; returns code.
    static int error(int code, int line);

    // Writes the n low-order bytes of value at dest, least significant first.
    static void toLittleEndian(unsigned char* dest, std::uint32_t value, int n);
    // The same n bytes in a new array; the caller releases it with array-delete.
    static unsigned char* toLittleEndian(std::uint32_t value, int n);
    // The n bytes at src read little-endian; with n = 4 a top byte >= 0x80 gives
    // a negative int carrying the unsigned field's bits.
    static int fromLittleEndian(const unsigned char* src, int n);

    // Puts bytes[0..n-1] on the stream one at a time.
    static void write(std::ofstream& out, const unsigned char* bytes, std::uint32_t n);
    // Block writers: file bytes 0-11, 12-35 (also prints audioFormat on stdout),
    // and 36-43 followed by the samples. Each returns 1.
    int saveFormatBloc(std::ofstream& out) const;
    int saveDescriptionBloc(std::ofstream& out) const;
    int saveDataBloc(std::ofstream& out) const;

    // Writes the whole file, creating or truncating it; prints its name on stdout.
    // Returns 1, -1, -3 or -4 (see above). Only reads the record.
    int save(const char* fileName) const;
};

#endif
