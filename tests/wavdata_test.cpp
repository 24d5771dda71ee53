#include <modifreq/wavdata.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"
#include "wav_fixtures.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A record holding `samples`; the array is the record's, released by clearData.
class Record {
  public:
    Record(const Format& f, const Bytes& samples) {
        setFormat(wav, f);
        wav.setDatasize(static_cast<std::uint32_t>(samples.size()));
        if (!samples.empty()) {
            unsigned char* d = new unsigned char[samples.size()];
            std::memcpy(d, samples.data(), samples.size());
            wav.setData(d);
        }
    }
    ~Record() { wav.clearData(); }
    WavData wav;
};

struct SaveResult {
    int status;
    std::string out, err;
};

SaveResult saveCaptured(const WavData& wav, const std::string& path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = wav.save(path.c_str());
    std::cout.flush();
    SaveResult r{status, testing::internal::GetCapturedStdout(), ""};
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

Bytes tag(const char* s) {
    return Bytes(s, s + 4);
}

const Format kRunFormat = {1, 1, 22400, 1, 22400, 8};

struct HeaderCase {
    const char* name;
    Format format;
    std::uint32_t datasize;
    Bytes header;  // the 44 bytes expected in front of the samples
};

// Headers spelled out byte by byte, little-endian, BytePerSec before BytePerBloc.
const HeaderCase kHeaderCases[] = {
    {"run record", kRunFormat, 89600,
     cat({tag("RIFF"),
          {0x24, 0x5E, 0x01, 0x00},
          tag("WAVE"),
          tag("fmt "),
          {16, 0, 0, 0},
          {1, 0},
          {1, 0},
          {0x80, 0x57, 0, 0},
          {0x80, 0x57, 0, 0},
          {1, 0},
          {8, 0},
          tag("data"),
          {0x00, 0x5E, 0x01, 0x00}})},
    {"empty record", kRunFormat, 0,
     cat({tag("RIFF"),
          {36, 0, 0, 0},
          tag("WAVE"),
          tag("fmt "),
          {16, 0, 0, 0},
          {1, 0},
          {1, 0},
          {0x80, 0x57, 0, 0},
          {0x80, 0x57, 0, 0},
          {1, 0},
          {8, 0},
          tag("data"),
          {0, 0, 0, 0}})},
    {"odd size, stereo 16-bit",
     {1, 2, 44100, 4, 176400, 16},
     7,
     cat({tag("RIFF"),
          {43, 0, 0, 0},
          tag("WAVE"),
          tag("fmt "),
          {16, 0, 0, 0},
          {1, 0},
          {2, 0},
          {0x44, 0xAC, 0, 0},
          {0x10, 0xB1, 0x02, 0},
          {4, 0},
          {16, 0},
          tag("data"),
          {7, 0, 0, 0}})},
    // 16-bit fields keep their low 16 bits only; 32-bit fields are written in full.
    {"wide fields",
     {0x10003, 0x10001, 0x12345678, 0xABCD0002, 0x9ABCDEF0, 0x70008},
     3,
     cat({tag("RIFF"),
          {39, 0, 0, 0},
          tag("WAVE"),
          tag("fmt "),
          {16, 0, 0, 0},
          {3, 0},
          {1, 0},
          {0x78, 0x56, 0x34, 0x12},
          {0xF0, 0xDE, 0xBC, 0x9A},
          {2, 0},
          {8, 0},
          tag("data"),
          {3, 0, 0, 0}})},
};

TEST(WavSave, WritesTheCanonicalHeaderAndTheSamplesUnchanged) {
    for (const HeaderCase& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        Bytes samples(c.datasize);
        for (std::uint32_t i = 0; i < c.datasize; i++) {
            samples[i] = static_cast<unsigned char>(i * 37 + 11);
        }
        Record rec(c.format, samples);
        ScratchDir dir;
        const std::string path = dir.file("out.wav");
        const SaveResult r = saveCaptured(rec.wav, path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out,
                  "Save file: \"" + path + "\"\n\n" + std::to_string(c.format.audioFormat) + "\n");
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(c.header.size(), 44u);
        EXPECT_EQ(readBytes(path), cat({c.header, samples}));  // no pad byte after odd sizes
    }
}

TEST(WavSave, TruncatesALongerExistingFile) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    writeBytes(path, Bytes(1000, 0xAA));
    Record rec(kRunFormat, {1, 2, 3});
    ASSERT_EQ(saveCaptured(rec.wav, path).status, 1);
    EXPECT_EQ(readBytes(path).size(), 47u);
}

const std::regex kErrorLine(R"(Erreur wavdata\.cpp L[0-9]+: ([^\n]*)\n)");

std::string errorText(const std::string& err) {
    std::smatch m;
    return std::regex_match(err, m, kErrorLine) ? m[1].str() : "<not an error line: " + err + ">";
}

TEST(WavSave, PathInMissingDirectoryIsReportedAndWritesNothing) {
    ScratchDir dir;
    const std::string path = dir.file("missing/out.wav");
    Record rec(kRunFormat, {1, 2, 3});
    const SaveResult r = saveCaptured(rec.wav, path);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "Save file: \"" + path + "\"\n\n");
    EXPECT_EQ(errorText(r.err), "ouverture du fichier");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST(WavSave, FullDiskIsAFailure) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    Record rec(kRunFormat, Bytes(89600, 0x80));
    const SaveResult r = saveCaptured(rec.wav, "/dev/full");
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(errorText(r.err), "ecriture du fichier");
}

TEST(WavSave, MissingSamplesLeaveTheTargetUntouched) {
    ScratchDir dir;
    const std::string path = dir.file("keep.wav");
    const Bytes before(500, 0x42);
    writeBytes(path, before);
    WavData wav;
    wav.setDatasize(10);  // but no array
    const SaveResult r = saveCaptured(wav, path);
    EXPECT_EQ(r.status, -4);
    EXPECT_EQ(errorText(r.err), "donnees absentes");
    EXPECT_EQ(readBytes(path), before);
}

TEST(WavError, NamesTheCodeAndReturnsIt) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{-1, "ouverture du fichier"},
                 {-2, "le fichier n'est pas au format WAVE"},
                 {-3, "ecriture du fichier"},
                 {-4, "donnees absentes"},
                 {7, "inconnue"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(WavData::error(c.code, 42), c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Erreur wavdata.cpp L42: ") + c.text + "\n");
    }
}

TEST(WavByteOrder, EncodesAndDecodesLittleEndian) {
    const struct {
        std::uint32_t value;
        int n;
        Bytes bytes;
        int decoded;
    } cases[] = {
        {258, 2, {0x02, 0x01}, 258},
        {258, 4, {0x02, 0x01, 0x00, 0x00}, 258},
        {0x12345678, 2, {0x78, 0x56}, 0x5678},
        {0xFFFF, 2, {0xFF, 0xFF}, 0xFFFF},
        {0x80000000u, 4, {0, 0, 0, 0x80}, static_cast<int>(0x80000000u)},
        {0xFFFFFFFFu, 4, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
    };
    for (const auto& c : cases) {
        unsigned char inPlace[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        WavData::toLittleEndian(inPlace, c.value, c.n);
        EXPECT_EQ(Bytes(inPlace, inPlace + c.n), c.bytes) << c.value;
        if (c.n < 4) {
            EXPECT_EQ(inPlace[c.n], 0xEE) << "wrote past n";
        }
        unsigned char* fresh = WavData::toLittleEndian(c.value, c.n);
        EXPECT_EQ(Bytes(fresh, fresh + c.n), c.bytes);
        delete[] fresh;
        EXPECT_EQ(WavData::fromLittleEndian(c.bytes.data(), c.n), c.decoded);
    }
}

TEST(WavRecord, ClearDataReleasesAndKeepsDatasize) {
    WavData wav;
    wav.clearData();  // nothing held: stays empty
    EXPECT_EQ(wav.data, nullptr);
    wav.setDatasize(4);
    wav.setData(new unsigned char[4]);
    wav.clearData();
    EXPECT_EQ(wav.data, nullptr);
    EXPECT_EQ(wav.datasize, 4u);
}

}  // namespace
