// The reader: its exact trace, round trips through save, hostile files, and a
// file written by Python's own wave module.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <modifreq/wavdata.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav_fixtures.h"

// Sample arrays come from the non-throwing new[]; the out-of-memory tests make those of
// refusedFrom bytes or more fail, as an exhausted address space would.
namespace {
std::size_t refusedFrom = SIZE_MAX;
}  // namespace

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (n >= refusedFrom) {
        return nullptr;
    }
    try {
        return ::operator new[](n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

TEST(WavLoad, TracesTheRunFileExactly) {
    ScratchDir dir;
    const std::string path = dir.file("modifreq.WAV");
    saveQuietly(recordOf(kRunFormat, ramp(89600)), path);

    WavData loaded;
    const Captured r = loadCaptured(loaded, path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Load file: \"" + path +
                  "\"\n"
                  "\n"
                  "[Bloc de declaration d'un fichier au format WAVE]\n"
                  "|\n"
                  "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n"
                  "|    ->RIFF\n"
                  "|\n"
                  "| FileSize        (4 octets) : Taille du fichier moins 8 octets\n"
                  "|    ->89636\n"
                  "|\n"
                  "| FileFormatID    (4 octets) : Format = 'WAVE'\n"
                  "|    ->WAVE\n"
                  "|\n"
                  "\n"
                  "[Bloc decrivant le format audio]\n"
                  "|\n"
                  "| FormatBlocID    (4 octets) : Identifiant 'fmt'\n"
                  "|    ->fmt \n"
                  "|\n"
                  "| BlocSize        (4 octets) : Nombre d'octets du bloc - 8 (attendue: 16)\n"
                  "|    ->16\n"
                  "|\n"
                  "| AudioFormat     (2 octets) : Format du stockage dans le fichier (1: "
                  "PCM, ...)\n"
                  "|    ->1\n"
                  "|\n"
                  "| NbrCanaux       (2 octets) : Nombre de canaux (de 1 a 6)\n"
                  "|    ->1\n"
                  "|\n"
                  "| Frequence       (4 octets) : Frequence d'echantillonnage (en Hertz)\n"
                  "|    ->22400\n"
                  "|\n"
                  "| BytePerSec      (4 octets) : Nombre d'octets a lire par seconde\n"
                  "|    ->22400\n"
                  "|\n"
                  "| BytePerBloc     (2 octets) : Nombre d'octets par bloc "
                  "d'echantillonnage\n"
                  "|    ->1\n"
                  "|\n"
                  "| BitsPerSample   (2 octets) : Nombre de bits pour le codage d'un "
                  "echantillon\n"
                  "|    ->8\n"
                  "|\n"
                  "[Bloc des donnees]\n"
                  "| DataBlocID      (4 octets) : Constante 'data'\n"
                  "|    ->data\n"
                  "|\n"
                  "| DataSize        (4 octets) : Nombre d'octets des donnees\n"
                  "|    ->89600\n"
                  "|\n"
                  "| Data[] : [Octets du Sample 1 du Canal 1] [Octets du Sample 1 du "
                  "Canal 2] [Octets du Sample 2 du Canal 1] [Octets du Sample 2 du Canal "
                  "2]\n"
                  "\n"
                  "close file\n"
                  "file closed\n");
    EXPECT_EQ(formatOf(loaded), kRunFormat);
    EXPECT_EQ(samplesOf(loaded), ramp(89600));
}

TEST(WavLoad, GivesBackWhatSaveWrote) {
    const struct {
        const char* name;
        Format format;
        std::size_t size;
    } cases[] = {
        {"mono 8-bit, the run's size", kRunFormat, 89600},
        {"stereo 16-bit, odd size", {1, 2, 44100, 4, 176400, 16}, 7},
        {"empty", kRunFormat, 0},
        // Full-width 32-bit fields, traced unsigned; 16-bit fields at their maximum.
        {"extreme fields", {0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFF, 0x80000000, 0xFFFF}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        saveQuietly(recordOf(c.format, ramp(c.size)), dir.file("a.wav"));

        WavData loaded;
        setSamples(loaded, {9, 9, 9});  // an array already held is replaced
        const Captured r = loadCaptured(loaded, dir.file("a.wav"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(formatOf(loaded), c.format);
        EXPECT_EQ(loaded.datasize, c.size);
        EXPECT_EQ(samplesOf(loaded), ramp(c.size));
        const std::vector<std::string> values = tracedValues(r.out);
        ASSERT_EQ(values.size(), 13u);
        EXPECT_EQ(values[7], std::to_string(c.format.frequency));
        EXPECT_EQ(values[8], std::to_string(c.format.bytePerSec));

        // Saving the loaded record gives the same file byte for byte.
        saveQuietly(loaded, dir.file("b.wav"));
        EXPECT_EQ(readBytes(dir.file("b.wav")), readBytes(dir.file("a.wav")));
    }
}

// What a load must leave behind; the record starts with kBefore and three samples.
struct Expected {
    int status;
    std::vector<std::string> traced;  // the field trace values, in order
    std::string error;                // the message of the stderr line, "" for none
    Format format;
    Bytes samples;
};

const Format kBefore = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6};
const Bytes kOldSamples = {9, 9, 9};
const char* const kNotWave = "le fichier n'est pas au format WAVE";
const std::vector<std::string> kRunFormatTrace = {"RIFF", "36",    "WAVE",  "fmt ", "16", "1",
                                                  "1",    "22400", "22400", "1",    "8"};

std::vector<std::string> runTraceThen(std::initializer_list<std::string> more,
                                      const std::string& fileSize = "36") {
    std::vector<std::string> v = kRunFormatTrace;
    v[1] = fileSize;
    v.insert(v.end(), more);
    return v;
}

struct HostileCase {
    const char* name;
    std::optional<Bytes> file;  // nullopt: no file at all
    Expected expected;
};

const HostileCase kHostile[] = {
    {"missing file", std::nullopt, {-1, {}, "ouverture du fichier", kBefore, kOldSamples}},
    {"empty file", Bytes{}, {0, {"\\xFF\\xFF\\xFF\\xFF"}, kNotWave, kBefore, kOldSamples}},
    {"tag cut short", str("RIF"), {0, {"RIF\\xFF"}, kNotWave, kBefore, kOldSamples}},
    {"RIFX",
     cat({str("RIFX"), le(36, 4), str("WAVE")}),
     {0, {"RIFX"}, kNotWave, kBefore, kOldSamples}},
    {"not WAVE",
     cat({str("RIFF"), le(36, 4), str("AVI ")}),
     {0, {"RIFF", "36", "AVI "}, kNotWave, kBefore, kOldSamples}},
    {"control bytes in a tag",
     cat({str("RIFF"), le(36, 4), Bytes{0x1B, '[', '2', 'J'}}),
     {0, {"RIFF", "36", "\\x1B[2J"}, kNotWave, kBefore, kOldSamples}},
    // The four characters \x1B, apart from the one byte 0x1B above.
    {"a backslash in a tag",
     cat({str("RIFF"), le(36, 4), str("\\x1B")}),
     {0, {"RIFF", "36", "\\\\x1B"}, kNotWave, kBefore, kOldSamples}},
    {"DEL and a C1 byte in the data tag",
     cat({riffAndFormat(36), str("da"), Bytes{0x7F, 0x9B}}),
     {0, runTraceThen({"da\\x7F\\x9B"}), kNotWave, kRunFormat, kOldSamples}},
    // The format fields stored before the failing tag keep the file's values.
    {"LIST chunk before data",
     cat({riffAndFormat(50), str("LIST"), le(2, 4), Bytes{'x', 'y'}, dataHeader(2), {5, 6}}),
     {0, runTraceThen({"LIST"}, "50"), kNotWave, kRunFormat, kOldSamples}},
    // cbSize after an 18-byte format body sits where the data tag is expected; the
    // trace stops at its zero byte.
    {"18-byte format body",
     cat({riffAndFormat(38, 18), le(0, 2), dataHeader(0)}),
     {0,
      {"RIFF", "38", "WAVE", "fmt ", "18", "1", "1", "22400", "22400", "1", "8", ""},
      kNotWave,
      kRunFormat,
      kOldSamples}},
    // Cut inside BytePerSec: the missing bytes read as 0xFF, as do all later fields.
    {"file cut inside the header",
     prefix(riffAndFormat(36), 30),
     {0,
      {"RIFF", "36", "WAVE", "fmt ", "16", "1", "1", "22400", "4294924160", "65535", "65535",
       "\\xFF\\xFF\\xFF\\xFF"},
      kNotWave,
      {1, 1, 22400, 65535, 4294924160u, 65535},
      kOldSamples}},
    // Without a whole DataSize nothing tells where the samples end: the file is cut
    // inside its header, like one cut inside a tag.
    {"nothing after the data tag",
     cat({riffAndFormat(36), str("data")}),
     {0, runTraceThen({"data", "4294967295"}), kNotWave, kRunFormat, kOldSamples}},
    {"file cut inside DataSize",
     cat({riffAndFormat(36), str("data"), Bytes{0x10, 0x00}}),
     {0, runTraceThen({"data", "4294901776"}), kNotWave, kRunFormat, kOldSamples}},
    {"DataSize whole, no sample",
     cat({riffAndFormat(36), dataHeader(0x10)}),
     {1, runTraceThen({"data", "16"}), "donnees tronquees: 16 octets annonces, 0 lus", kRunFormat,
      Bytes{}}},
    {"truncated data block",
     cat({riffAndFormat(89636), dataHeader(89600), ramp(1000)}),
     {1, runTraceThen({"data", "89600"}, "89636"),
      "donnees tronquees: 89600 octets annonces, 1000 lus", kRunFormat, ramp(1000)}},
    {"DataSize 0x80000000",
     cat({riffAndFormat(36), dataHeader(0x80000000u), ramp(5)}),
     {1, runTraceThen({"data", "2147483648"}),
      "donnees tronquees: 2147483648 octets annonces, 5 lus", kRunFormat, ramp(5)}},
    {"DataSize 0xFFFFFFFF",
     cat({riffAndFormat(36), dataHeader(0xFFFFFFFFu), ramp(3)}),
     {1, runTraceThen({"data", "4294967295"}),
      "donnees tronquees: 4294967295 octets annonces, 3 lus", kRunFormat, ramp(3)}},
    // Bytes after the data block (a trailing chunk) are not read.
    {"chunk after the data",
     cat({riffAndFormat(48), dataHeader(4), ramp(4), str("LIST")}),
     {1, runTraceThen({"data", "4"}, "48"), "", kRunFormat, ramp(4)}},
};

TEST(WavLoad, HostileFiles) {
    for (const HostileCase& c : kHostile) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.file("hostile.wav");
        if (c.file) {
            writeBytes(path, *c.file);
        }
        WavData rec = recordOf(kBefore, kOldSamples);
        const Captured r = loadCaptured(rec, path);
        const Expected& e = c.expected;
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(tracedValues(r.out), e.traced);
        EXPECT_EQ(errorMessage(r.err), e.error);
        EXPECT_EQ(formatOf(rec), e.format);
        EXPECT_EQ(rec.datasize, e.samples.size());
        EXPECT_EQ(samplesOf(rec), e.samples);
        if (e.status == 1) {
            // Whatever DataSize announces, the array is no larger than the file allows.
            EXPECT_LE(malloc_usable_size(rec.data), c.file->size() + 32);
        }
        EXPECT_EQ(r.out.rfind("Load file: \"" + path + "\"\n\n", 0), 0u);
        const std::string closing = "\nclose file\nfile closed\n";
        const bool closed = r.out.size() >= closing.size() &&
                            r.out.substr(r.out.size() - closing.size()) == closing;
        EXPECT_EQ(closed, e.status == 1);
        // The trace itself never carries a control byte, whatever the file holds.
        for (unsigned char ch : r.out) {
            ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << "byte " << int(ch);
        }
    }
}

// Starts a child that writes `bytes` into a pipe and exits; returns the reading end.
int pipeFrom(const Bytes& bytes) {
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const bool all =
            write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        _exit(all ? 0 : 1);
    }
    close(fds[1]);
    return pid < 0 ? -1 : fds[0];
}

void reap() {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pipe's writer failed";
}

// A stream that cannot tell its length (a pipe) is read as far as it goes, into a
// buffer that grows past the pipe's own and ends at the size read.
TEST(WavLoad, ReadsAPipeAsFarAsItGoes) {
    const struct {
        const char* name;
        std::uint32_t announced;
        std::size_t sent;
        std::uint32_t kept;
    } cases[] = {
        {"short, within one buffer", 1000, 100, 100},
        {"several buffers, all announced", 300000, 300000, 300000},
        {"several buffers, short", 1000000, 200001, 200001},
        {"more than announced", 150000, 155000, 150000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes samples = noise(c.sent);
        const int fd =
            pipeFrom(cat({riffAndFormat(c.announced + 36), dataHeader(c.announced), samples}));
        ASSERT_GE(fd, 0);
        WavData rec = recordOf(kRunFormat, {9, 9, 9});
        const Captured r = loadCaptured(rec, "/dev/fd/" + std::to_string(fd));
        close(fd);
        reap();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(errorMessage(r.err),
                  c.kept < c.announced ? "donnees tronquees: " + std::to_string(c.announced) +
                                             " octets annonces, " + std::to_string(c.kept) + " lus"
                                       : "");
        EXPECT_EQ(samplesOf(rec), prefix(samples, c.kept));
        EXPECT_LE(malloc_usable_size(rec.data), c.kept + 1 + 32);
    }
}

// Tens of megabytes through save and load: every byte comes back where it was, and the
// reader holds them in one array of their size.
TEST(WavLoad, LargeFileRoundTrip) {
    ScratchDir dir;
    const std::string path = dir.file("large.wav");
    const Format stereo16 = {1, 2, 44100, 4, 176400, 16};
    const Bytes samples = noise((std::size_t{32} << 20) + 3);
    saveQuietly(recordOf(stereo16, samples), path);
    const std::uint32_t n = static_cast<std::uint32_t>(samples.size());
    const Bytes header =
        cat({str("RIFF"), le(n + 36, 4), str("WAVE"), str("fmt "), le(16, 4), le(1, 2), le(2, 2),
             le(44100, 4), le(176400, 4), le(4, 2), le(16, 2), dataHeader(n)});
    EXPECT_EQ(readBytes(path), cat({header, samples}));

    WavData rec = recordOf(kRunFormat, {9, 9, 9});
    const Captured r = loadCaptured(rec, path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(formatOf(rec), stereo16);
    ASSERT_EQ(rec.datasize, n);
    EXPECT_TRUE(std::memcmp(rec.data, samples.data(), n) == 0);
    EXPECT_LE(malloc_usable_size(rec.data), n + 1 + 4096);
}

// Without memory for the samples, load reports -5 and the record keeps its old ones;
// the header fields read before are stored as usual.
TEST(WavLoad, OutOfMemoryKeepsTheOldSamples) {
    const struct {
        const char* name;
        bool piped;
        std::size_t refused;  // the smallest sample array that cannot be had
    } cases[] = {
        {"file", false, 1},
        {"pipe, first buffer", true, 1},
        {"pipe, a larger buffer", true, 100000},
    };
    refusedFrom = 1;
    unsigned char* probe = new (std::nothrow) unsigned char[1];
    refusedFrom = SIZE_MAX;
    if (probe != nullptr) {
        delete[] probe;
        GTEST_SKIP() << "the allocator hook is not in force (valgrind replaces new[])";
    }
    ScratchDir dir;
    const std::string path = dir.file("big.wav");
    const Bytes file = cat({riffAndFormat(300036), dataHeader(300000), noise(300000)});
    writeBytes(path, file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = c.piped ? pipeFrom(file) : -1;
        WavData rec = recordOf({0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6}, {9, 9, 9});
        refusedFrom = c.refused;
        const Captured r = loadCaptured(rec, c.piped ? "/dev/fd/" + std::to_string(fd) : path);
        refusedFrom = SIZE_MAX;
        if (c.piped) {
            close(fd);
            wait(nullptr);  // the writer may die of the closed pipe
        }
        EXPECT_EQ(r.status, -5);
        EXPECT_EQ(errorMessage(r.err), "memoire insuffisante");
        EXPECT_EQ(rec.datasize, 3u);
        EXPECT_EQ(samplesOf(rec), (Bytes{9, 9, 9}));
        EXPECT_EQ(formatOf(rec), kRunFormat);
        EXPECT_EQ(tracedValues(r.out).back(), "300000");
        EXPECT_EQ(r.out.find("close file"), std::string::npos);
    }
}

// On a terminal the trace and the reports share one screen: each trace line must be
// out before the next report, and none may wait for a buffer flush at exit.
TEST(WavLoad, TraceLinesAreFlushedAsTheyAreWritten) {
    ScratchDir dir;
    const std::string path = dir.file("short.wav"), both = dir.file("both.txt");
    writeBytes(path, cat({riffAndFormat(46), dataHeader(10), {1, 2}}));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(both.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) {
            _exit(127);
        }
        WavData wav;
        const int status = wav.load(path.c_str());
        _exit(status == 1 ? 0 : 1);  // no exit-time flush of the standard streams
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string out = readText(both);
    EXPECT_TRUE(Pattern("[|]    ->10\n[|]\n[|] Data\\[] : [^\n]*\n\n"
                        "Erreur wavdata\\.cpp L[0-9]+: donnees tronquees: "
                        "10 octets annonces, 2 lus\n"
                        "close file\nfile closed\n$")
                    .occursIn(out))
        << out;
}

// The whole shape of a failing load: the trace stops after the wrong tag.
TEST(WavLoad, WrongFirstTagTracesOneFieldThenReports) {
    ScratchDir dir;
    const std::string path = dir.file("rifx.wav");
    writeBytes(path, cat({str("RIFX"), le(36, 4), str("WAVE")}));
    WavData rec;
    const Captured r = loadCaptured(rec, path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Load file: \"" + path +
                         "\"\n\n"
                         "[Bloc de declaration d'un fichier au format WAVE]\n"
                         "|\n"
                         "| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n"
                         "|    ->RIFX\n"
                         "|\n");
    EXPECT_EQ(errorMessage(r.err), kNotWave);
    EXPECT_EQ(rec.data, nullptr);
}

#ifdef MODIFREQ_PYTHON
// Python's standard wave module writes a canonical 8-bit mono file; load reads it.
TEST(WavLoad, ReadsAFileWrittenByPythonsWaveModule) {
    ScratchDir dir;
    const std::string script = dir.file("write.py"), wavPath = dir.file("peer.wav");
    writeBytes(script, str("import os, wave\n"
                           "w = wave.open(os.environ['MODIFREQ_PEER_WAV'], 'wb')\n"
                           "w.setnchannels(1)\n"
                           "w.setsampwidth(1)\n"
                           "w.setframerate(11025)\n"
                           "w.writeframes(bytes((i * 7 + 3) % 256 for i in range(1001)))\n"
                           "w.close()\n"));
    // The output path travels in the environment, so no file name reaches the shell.
    ASSERT_EQ(setenv("MODIFREQ_PEER_WAV", wavPath.c_str(), 1), 0);
    const std::string command = std::string("\"") + MODIFREQ_PYTHON + "\" \"" + script + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    WavData rec;
    const Captured r = loadCaptured(rec, wavPath);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(formatOf(rec), (Format{1, 1, 11025, 1, 11025, 8}));
    EXPECT_EQ(samplesOf(rec), ramp(1001));
}
#else
TEST(WavLoad, ReadsAFileWrittenByPythonsWaveModule) {
    GTEST_SKIP() << "no Python 3 interpreter was found at configure time";
}
#endif

}  // namespace
