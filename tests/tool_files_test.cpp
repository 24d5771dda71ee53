// Files written by sox and ffmpeg load through WavData::load with the fields
// their command lines ask for and exactly the sample bytes sox decodes from them.
#include <gtest/gtest.h>
#include <modifreq/wavdata.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The shell's "command -v" exits with 0 when it finds the program, and std::system hands that
// status back. The name goes into the command unquoted, so it must be a plain word.
bool installed(const std::string& program) {
    return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

struct ToolFile {
    const char* name;
    const char* tool;     // the program that must be installed
    const char* command;  // writes the file named by %s
    std::uint32_t channels, rate, bits;
    int loadStatus;  // 0 where the file carries a chunk the canonical layout has no room for
};

const ToolFile kToolFiles[] = {
    {"sox u8 mono", "sox", "sox -n -r 22400 -b 8 -e unsigned-integer -c 1 %s synth 0.05 sine 440",
     1, 22400, 8, 1},
    {"sox u8 stereo", "sox",
     "sox -n -r 22400 -b 8 -e unsigned-integer -c 2 %s synth 0.05 sine 440 sine 660", 2, 22400, 8,
     1},
    {"sox s16 mono", "sox", "sox -n -r 44100 -b 16 -e signed-integer -c 1 %s synth 0.05 sine 440",
     1, 44100, 16, 1},
    {"sox s16 stereo", "sox",
     "sox -n -r 44100 -b 16 -e signed-integer -c 2 %s synth 0.05 sine 440 sine 660", 2, 44100, 16,
     1},
    {"ffmpeg u8 mono", "ffmpeg",
     "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=22400:duration=0.05 "
     "-c:a pcm_u8 -bitexact -y %s",
     1, 22400, 8, 1},
    {"ffmpeg s16 stereo", "ffmpeg",
     "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.05 "
     "-ac 2 -c:a pcm_s16le -bitexact -y %s",
     2, 44100, 16, 1},
    // Without -bitexact ffmpeg adds a LIST chunk before the data block: refused.
    {"ffmpeg with LIST chunk", "ffmpeg",
     "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=22400:duration=0.05 "
     "-c:a pcm_u8 -y %s",
     1, 22400, 8, 0},
};

// Replaces the first %s only, so each command names its output file once; without a %s, find gives
// npos and replace throws std::out_of_range. The single quotes keep a path with spaces in one
// piece, provided the path holds no single quote.
std::string withFile(const char* command, const std::string& path) {
    std::string s = command;
    return s.replace(s.find("%s"), 2, "'" + path + "'");
}

TEST(ToolFiles, LoadWithTheirFieldsAndSampleBytes) {
    // Every row needs sox, the ffmpeg ones too, because sox decodes the reference samples. Without
    // ffmpeg only its own rows drop out.
    if (!installed("sox")) {
        GTEST_SKIP() << "sox is not installed (apt-get install sox)";
    }
    for (const ToolFile& c : kToolFiles) {
        SCOPED_TRACE(c.name);
        if (!installed(c.tool)) {
            // GTEST_SKIP would return from the whole test, so a missing tool is only printed and
            // the loop goes on to the next row.
            std::cout << "[  SKIPPED ] " << c.name << ": " << c.tool << " is not installed\n";
            continue;
        }
        ScratchDir dir;
        const std::string wav = dir.file("in.wav"), raw = dir.file("samples.raw");
        ASSERT_EQ(std::system(withFile(c.command, wav).c_str()), 0);
        // Raw output has no header, so this file is the sample bytes alone, ready to compare with
        // the loaded array.
        ASSERT_EQ(std::system(("sox '" + wav + "' -t raw '" + raw + "'").c_str()), 0);
        const std::vector<unsigned char> decoded = readBytes(raw);

        WavData loaded;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = loaded.load(wav.c_str());
        // Ends the stdout capture and drops the trace; stderr is kept to explain an unexpected
        // status.
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(status, c.loadStatus) << err;
        // A refused file has no fields to compare: for the LIST row the status 0 is the whole
        // check.
        if (status == 1) {
            EXPECT_EQ(err, "");
            // Bytes for one sample of every channel: 2 channels of 16 bits give 2 * 16 / 8 = 4,
            // hence 44100 * 4 = 176400 bytes per second.
            const std::uint32_t frame = c.channels * c.bits / 8;
            EXPECT_EQ(loaded.audioFormat, 1u);
            EXPECT_EQ(loaded.nbrChanel, c.channels);
            EXPECT_EQ(loaded.frequency, c.rate);
            EXPECT_EQ(loaded.bytePerBloc, frame);
            EXPECT_EQ(loaded.bytePerSec, c.rate * frame);
            EXPECT_EQ(loaded.bitsPerSample, c.bits);
            // Must stop the test on a mismatch, since the next comparison reads datasize bytes
            // from the loaded array.
            ASSERT_EQ(loaded.datasize, decoded.size());
            EXPECT_EQ(std::vector<unsigned char>(loaded.data, loaded.data + loaded.datasize),
                      decoded);
        }
    }
}

}  // namespace
