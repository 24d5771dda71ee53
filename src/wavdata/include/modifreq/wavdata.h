// One PCM WAV file in memory: six header fields and the sample bytes, saved in
// and loaded from the canonical 44-byte-header layout (RIFF header, 16-byte
// "fmt " body, "data").
//
// Usage:
//     WavData wav;
//     wav.setAudioFormat(1); wav.setNbrChanel(1); wav.setFrequency(22400);
//     wav.setBytePerBloc(1); wav.setBytePerSec(22400); wav.setBitsPerSample(8);
//     wav.setDatasize(n); wav.setData(new unsigned char[n]);  // the record owns it now
//     if (wav.save("out.wav") != 1) { /* reported on stderr */ }
//
//     WavData in;
//     if (in.load("out.wav") == 1) { /* fields set, in.data holds in.datasize bytes */ }
//     // in's destructor releases the samples; records are moved, never copied.
//
// Status codes returned by the fallible operations, each also reported by error():
//      1  success
//      0  load: the file is not in the canonical layout (already reported as -2)
//     -1  "ouverture du fichier": the file cannot be opened or created
//     -2  "le fichier n'est pas au format WAVE": a tag differs from RIFF, WAVE, "fmt " or
//         data (a tag cut short by the end of the file differs too), or the file ends
//         before the end of DataSize
//     -3  "ecriture du fichier": writing, flushing or closing the file failed, or no
//         file could be made beside it (space, inodes, quota, descriptors, memory); the
//         previous file is kept (but one written in place: see replace.h)
//     -4  "donnees absentes": datasize > 0 but no sample array is held
//     -5  "memoire insuffisante": load cannot allocate the sample array; data and
//         datasize keep their old values
//     -6  "lecture du fichier": load met a read error (EIO, or a directory named); data
//         and datasize keep their old values
// A data block cut short by the end of the file is no failure: load keeps the bytes
// that are there, sets datasize to their count, reports "donnees tronquees: <announced>
// octets annonces, <read> lus" on stderr and returns 1.
// The record checks no field against another: it writes what it holds and loads
// any format, channel count, rate and sample width.
// The "Load file:" and "Save file:" lines and the trace of a tag show the text as
// printable() gives it.
//
// save writes the file whole where it can: an existing regular file is replaced by a
// new file written beside it and renamed over it once complete and flushed, so that a
// failed save, a crash or a power loss leaves the old file or the new one; a name
// that does not exist is created without ever replacing anything. The name is judged
// by an ordinary open for writing, as any program's; a device, a FIFO, a name of an
// open file (/dev/stdout), a file with other hard links or one the kernel refuses to
// replace is written in place. The
// rules, what survives a power loss, what a killed save leaves and what a replacement
// cannot carry are stated in docs/saving.md of the source distribution.
// The unit's descriptors are close-on-exec and never 0, 1 or 2, even when the caller
// closed one.
#ifndef MODIFREQ_WAVDATA_H
#define MODIFREQ_WAVDATA_H

#include <cstdint>
#include <iosfwd>
#include <string>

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
    // The record is the one owner of its sample array: a copy would release it twice.
    WavData(const WavData&) = delete;
    WavData& operator=(const WavData&) = delete;
    WavData(WavData&& other) noexcept;
    WavData& operator=(WavData&& other) noexcept;
    // Releases the sample array, if one is held.
    ~WavData() { delete[] data; }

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

    // Sends the calling thread's trace (load's field trace, save's "Save file:" line and
    // format code) to `out` from now on, or nowhere if out is null; returns the previous
    // setting. Every thread starts with std::cout; a thread's setting changes no other
    // thread's, so threads may each trace to a stream of their own. The caller keeps
    // `out` alive while it is set. Error reports always go to std::cerr.
    //     std::ostringstream text;
    //     std::ostream* before = WavData::setTrace(&text);
    //     int status = wav.load(name);
    //     WavData::setTrace(before);
    static std::ostream* setTrace(std::ostream* out);

    // Writes "Erreur wavdata.cpp L<line>: <text of code>" to stderr; returns code.
    static int error(int code, int line);
    // Writes the same line with the given message instead of a code's text.
    static void report(int line, const std::string& message);

    // text as the unit shows outside text (names, tags): printable ASCII and printable
    // UTF-8 characters as they are, the backslash and the double quote as \\ and \",
    // every other byte (controls, DEL, C1 controls, broken UTF-8) as \xNN with upper-case
    // hex digits. Nothing in it moves a terminal or ends a line, and two different texts
    // never give the same result. The programs quote their arguments with it too.
    static std::string printable(const std::string& text);

    // Writes the n low-order bytes of value at dest, least significant first.
    static void toLittleEndian(unsigned char* dest, std::uint32_t value, int n);
    // The same n bytes in a new array; the caller releases it with array-delete.
    static unsigned char* toLittleEndian(std::uint32_t value, int n);
    // The n bytes at src read little-endian; with n = 4 a top byte >= 0x80 gives
    // a negative int carrying the unsigned field's bits.
    static int fromLittleEndian(const unsigned char* src, int n);

    // Block writers on an open descriptor that the caller closes. write puts bytes[0..n-1]
    // on fd; the others put file bytes 0-11, 12-35 (also tracing audioFormat on a line)
    // and 36-43 followed by the samples. Each returns 1, or -3 (unreported) when a
    // write failed.
    static int write(int fd, const unsigned char* bytes, std::uint32_t n);
    int saveFormatBloc(int fd) const;
    int saveDescriptionBloc(int fd) const;
    int saveDataBloc(int fd) const;

    // Writes the whole file (see above); traces its name. Returns 1, -1, -3
    // or -4. Only reads the record.
    int save(const char* fileName) const;
    // The system's reason (an errno value, for strerror) for the calling thread's last
    // save that failed with -1 or -3, or load that failed with -1 or -6; 0 after a save
    // or load that succeeded or failed for no system reason (-4, 0, -5).
    static int lastErrno();

    // Reads the whole file into the record, tracing every header field (flushed line by
    // line). Returns 1, 0, -1, -5 or -6 (see above). Fields are stored as
    // they are read, so a failure part-way leaves the earlier ones changed; data and
    // datasize change only once the samples are read. The old sample array is then
    // released and the new one, of datasize + 1 bytes (a zero byte last), is the record's.
    int load(const char* fileName);
    // Block readers on an open descriptor that the caller closes: trace and check the
    // RIFF header, the format description (stored into the six format fields) and the
    // data block (stored into datasize and data). Each returns 1, or the first failing
    // check's result.
    int openFormatBloc(int fd);
    int openDescriptionBloc(int fd);
    int openDataBloc(int fd);
    // Reads an n-byte tag, traces it (up to its first zero byte, through printable) and
    // returns 1 when it equals the n bytes of expected, else error(-2); error(-6) on a
    // read error, untraced.
    static int testString(int fd, const char* expected, int n, const char* label);
    // Reads an n-byte little-endian field, traces it as an unsigned number and stores
    // it into *dest unless dest is null. Returns 1, or error(-6) on a read error.
    static int testInt(int fd, int n, const char* label, std::uint32_t* dest);
    // The next n bytes of fd and a zero byte, in a new array of n + 1 bytes that the
    // caller releases with array-delete; bytes past the end, or past a read error, read
    // as 0xFF. Meant for
    // header fields: the samples are read only as far as the file holds them.
    static unsigned char* read(int fd, std::uint32_t n);
    // True when the first n bytes of a and b are equal.
    static bool comp(const unsigned char* a, const unsigned char* b, int n);
};

#endif
