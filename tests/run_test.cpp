// The program as a user runs it: a process in a directory of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Outcome {
    int exitStatus;  // -1 when the process did not exit normally
    std::string out, err;
};

// Runs the program with `dir` as its working directory and no arguments. Its
// standard output is captured, or sent to `device` when one is given.
Outcome runIn(const ScratchDir& dir, const char* device = nullptr) {
    const std::string outPath = device != nullptr ? device : dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dir.path().c_str()) != 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(127);
        }
        // A cross build runs the program through its emulator (qemu-user).
        const char* argv[] = {
#ifdef MODIFREQ_EMULATOR
            MODIFREQ_EMULATOR,
#endif
            MODIFREQ_EXE, nullptr};
        execvp(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            device != nullptr ? "" : readText(outPath), readText(errPath)};
}

// The tone as the run defines it: 89600 samples of (1 + sin(2763.2 t)) * 10 in float.
std::vector<int> toneSamples() {
    std::vector<int> tone(89600);
    for (int i = 0; i < 89600; i++) {
        const float t = static_cast<float>(i) / 22400.0f;
        tone[i] = static_cast<int>((1.0f + std::sin(2763.2f * t)) * 10.0f);
    }
    return tone;
}

const std::string kSaveLines = "Save file: \"modifreq.WAV\"\n\n1\n";

const std::vector<unsigned char> kHeader = {
    'R', 'I', 'F', 'F', 0x24, 0x5E, 0x01, 0x00, 'W', 'A',  'V',  'E',  'f',  'm',  't',
    ' ', 16,  0,   0,   0,    1,    0,    1,    0,   0x80, 0x57, 0,    0,    0x80, 0x57,
    0,   0,   1,   0,   8,    0,    'd',  'a',  't', 'a',  0x00, 0x5E, 0x01, 0x00};

class RunTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new ScratchDir;
        run_ = new Outcome(runIn(*dir_));
    }
    static void TearDownTestSuite() {
        delete run_;
        delete dir_;
    }
    static std::string wavPath() { return dir_->file("modifreq.WAV"); }
    static ScratchDir* dir_;
    static Outcome* run_;
};
ScratchDir* RunTest::dir_ = nullptr;
Outcome* RunTest::run_ = nullptr;

TEST_F(RunTest, PrintsTheEvenBinsThenTheSaveLines) {
    EXPECT_EQ(run_->exitStatus, 0);
    EXPECT_EQ(run_->err, "");
    const std::string& out = run_->out;
    ASSERT_GE(out.size(), kSaveLines.size());
    ASSERT_EQ(out.substr(out.size() - kSaveLines.size()), kSaveLines);
    // Every value is "%lf " and the save message follows the last space on the same line.
    const std::string values = out.substr(0, out.size() - kSaveLines.size());
    const std::regex value(R"(-?[0-9]+\.[0-9]{6} )");
    const auto begin = std::sregex_iterator(values.begin(), values.end(), value);
    std::size_t count = 0, covered = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        ASSERT_EQ(static_cast<std::size_t>(it->position()), covered) << "stray text at " << covered;
        covered += it->length();
        count++;
    }
    EXPECT_EQ(covered, values.size());
    EXPECT_EQ(count, 44800u);
}

TEST_F(RunTest, FirstValueIsTheSumOfTheTone) {
    long long sum = 0;
    for (int s : toneSamples()) {
        sum += s;
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "%lld.000000 ", sum);
    EXPECT_EQ(run_->out.substr(0, std::string(expected).size()), expected);
}

TEST_F(RunTest, WritesTheMonoEightBitFile) {
    const std::vector<unsigned char> file = readBytes(wavPath());
    ASSERT_EQ(file.size(), 89644u);
    EXPECT_EQ(std::vector<unsigned char>(file.begin(), file.begin() + 44), kHeader);
    // The tone spans 0..20; a wrapped negative value would show as a byte near 255.
    for (std::size_t i = 44; i < file.size(); i++) {
        ASSERT_LT(file[i], 64) << "sample " << i - 44;
    }
}

// Pins every printed digit and every byte of the file: a change to the
// arithmetic (operation order, twiddles, FMA contraction) shows up here.
// `modifreq | sha256sum` and `sha256sum modifreq.WAV` give the same digests.
TEST_F(RunTest, OutputIsBitForBitTheReference) {
    EXPECT_EQ(sha256Hex(run_->out),
              "f64e5619c62f6f74d8f835922f082d6a21aeecdbdd10ef1e5e8baf8363d31348");
    EXPECT_EQ(sha256Hex(readText(wavPath())),
              "b8ea3c677a65ed9ce135db0ac7525b36d5183ce4b39fb792e84dee0403076298");
}

TEST(RunProcess, OverwritesALargerFile) {
    ScratchDir dir;
    writeBytes(dir.file("modifreq.WAV"), std::vector<unsigned char>(200000, 0xFF));
    const Outcome r = runIn(dir);
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<unsigned char> file = readBytes(dir.file("modifreq.WAV"));
    ASSERT_EQ(file.size(), 89644u);
    EXPECT_EQ(std::vector<unsigned char>(file.begin(), file.begin() + 44), kHeader);
}

TEST(RunProcess, UnwritableTargetIsReportedWithExitStatusOne) {
    ScratchDir dir;
    // A directory in the file's place cannot be opened for writing, even by root.
    std::filesystem::create_directory(dir.file("modifreq.WAV"));
    const Outcome r = runIn(dir);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(R"(Erreur wavdata\.cpp L[0-9]+: ouverture du fichier\n)")))
        << r.err;
    const std::string saveLine = "Save file: \"modifreq.WAV\"\n\n";
    ASSERT_GE(r.out.size(), saveLine.size());
    EXPECT_EQ(r.out.substr(r.out.size() - saveLine.size()), saveLine);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("modifreq.WAV")));
}

TEST(RunProcess, LostStandardOutputGivesExitStatusOne) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    ScratchDir dir;
    const Outcome r = runIn(dir, "/dev/full");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "modifreq: ecriture de la sortie standard impossible\n");
    // The file is still written in full.
    EXPECT_EQ(readBytes(dir.file("modifreq.WAV")).size(), 89644u);
}

}  // namespace
