// The program as a user runs it: a process in a directory of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

struct Outcome {
    int exitStatus;  // -1 when the process did not exit normally
    std::string out, err;
    int signal;  // the signal that ended the process, 0 when it exited
};

// Runs the program with `dir` as its working directory and `args` as its
// arguments (none by default). Its standard output is captured, or sent to
// `device` when one is given. `inChild`, when given, runs in the child just
// before the program starts (a limit, another standard output); the child gives
// up with status 127 if it returns false.
Outcome runIn(const ScratchDir& dir, const char* device = nullptr,
              const std::function<bool()>& inChild = nullptr,
              const std::vector<std::string>& args = {}) {
    const std::string outPath = device != nullptr ? device : dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(dir.path().c_str()) != 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0 || (inChild && !inChild())) {
            _exit(127);
        }
        // A cross build runs the program through its emulator (qemu-user).
        std::vector<const char*> argv = {
#ifdef MODIFREQ_EMULATOR
            MODIFREQ_EMULATOR,
#endif
            MODIFREQ_EXE};
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            device != nullptr ? "" : readText(outPath), readText(errPath),
            WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// For inChild: the signal's default action, which ends the process, as a
// shell gives it to a program; the program must guard itself.
bool defaultAction(int signal) {
    return std::signal(signal, SIG_DFL) != SIG_ERR;
}

// For inChild: lowers a resource limit of the child.
bool limit(int resource, rlim_t value) {
    const rlimit l = {value, value};
    return setrlimit(resource, &l) == 0;
}

// For inChild: standard output becomes a pipe whose reader takes `bytes` bytes
// and goes away, as `modifreq | head -c bytes` does.
bool readerThatLeavesAfter(std::size_t bytes) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const pid_t reader = fork();
    if (reader == 0) {
        close(fds[1]);
        char buffer[4096];
        for (std::size_t got = 0; got < bytes;) {
            const ssize_t n = read(fds[0], buffer, std::min(sizeof buffer, bytes - got));
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    return reader > 0 && dup2(fds[1], 1) >= 0 && close(fds[0]) == 0 && close(fds[1]) == 0;
}

// Address-space limits mean nothing where a sanitizer, valgrind or an emulator
// maps its own memory beside the program's.
bool addressSpaceIsOurs() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(MODIFREQ_EMULATOR)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
    return false;
#endif
#endif
    return !underValgrind();
}

// The names in a directory.
std::set<std::string> entriesOf(const ScratchDir& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.insert(e.path().filename().string());
    }
    return names;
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

// SHA-256 digests of the reference run's standard output and file.
const std::string kStdoutDigest =
    "f64e5619c62f6f74d8f835922f082d6a21aeecdbdd10ef1e5e8baf8363d31348";
const std::string kFileDigest = "b8ea3c677a65ed9ce135db0ac7525b36d5183ce4b39fb792e84dee0403076298";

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
    const Pattern value("-?[0-9]+\\.[0-9]{6} ");
    std::size_t count = 0, covered = 0;
    while (covered < values.size()) {
        const long length = value.matchAt(values, covered);
        ASSERT_GT(length, 0) << "stray text at " << covered;
        covered += static_cast<std::size_t>(length);
        count++;
    }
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
    EXPECT_EQ(sha256Hex(run_->out), kStdoutDigest);
    EXPECT_EQ(sha256Hex(readText(wavPath())), kFileDigest);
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

// The unit's line says what failed, the program's names the file and the system's reason.
TEST(RunProcess, UnwritableTargetIsReportedWithExitStatusOne) {
    ScratchDir dir;
    // A directory in the file's place cannot be opened for writing, even by root.
    std::filesystem::create_directory(dir.file("modifreq.WAV"));
    const Outcome r = runIn(dir);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(Pattern("Erreur wavdata\\.cpp L[0-9]+: ouverture du fichier\n"
                        "modifreq: \"modifreq\\.WAV\": Is a directory\n")
                    .matches(r.err))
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

TEST(RunProcess, ReaderThatGoesAwayGivesExitStatusOneAndTheFullFile) {
    ScratchDir dir;
    const Outcome r = runIn(dir, "/dev/null",
                            [] { return defaultAction(SIGPIPE) && readerThatLeavesAfter(100); });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "modifreq: ecriture de la sortie standard impossible\n");
    EXPECT_EQ(sha256Hex(readText(dir.file("modifreq.WAV"))), kFileDigest);
}

// With no standard output at all, the file the run opens may take its descriptor:
// the text must still not land in the file.
TEST(RunProcess, ClosedStandardOutputGivesExitStatusOneAndTheFullFile) {
    ScratchDir dir;
    const Outcome r = runIn(dir, "/dev/null", [] { return close(1) == 0; });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "modifreq: ecriture de la sortie standard impossible\n");
    EXPECT_EQ(sha256Hex(readText(dir.file("modifreq.WAV"))), kFileDigest);
}

TEST(RunProcess, FileSizeLimitFailsTheSaveAndKeepsTheOldFile) {
    ScratchDir dir;
    const std::vector<unsigned char> old(1000, 0xAB);
    writeBytes(dir.file("modifreq.WAV"), old);
    // ulimit -f 60: the 89644-byte file cannot be written in full.
    const Outcome r = runIn(
        dir, "/dev/null", [] { return defaultAction(SIGXFSZ) && limit(RLIMIT_FSIZE, 60 * 1024); });
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(Pattern("Erreur wavdata\\.cpp L[0-9]+: ecriture du fichier\n"
                        "modifreq: \"modifreq\\.WAV\": File too large\n")
                    .matches(r.err))
        << r.err;
    EXPECT_TRUE(readBytes(dir.file("modifreq.WAV")) == old) << "the old file was changed";
    EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"modifreq.WAV", "stderr.txt"}));
}

// Under every address-space limit from too small to start the program up to
// enough, the run either succeeds or says that memory was short and leaves the
// old file alone; it never aborts.
TEST(RunProcess, ShortMemoryIsReportedNeverAnAbort) {
    if (!addressSpaceIsOurs()) {
        GTEST_SKIP()
            << "address-space limits do not apply under sanitizers, valgrind or an emulator";
    }
    const Pattern shortOfMemory("modifreq: memoire insuffisante[a-z ,()-]*\n");
    const std::vector<unsigned char> old(1000, 0xAB);
    int succeeded = 0, reported = 0;
    bool started = false;
    // Steps of 64 KiB, until the run has succeeded under eight limits in a row.
    for (rlim_t kib = 2048, inARow = 0; kib <= 65536 && inARow < 8; kib += 64) {
        ScratchDir dir;
        writeBytes(dir.file("modifreq.WAV"), old);
        const Outcome r = runIn(dir, "/dev/null", [kib] { return limit(RLIMIT_AS, kib * 1024); });
        const std::string at = "under a limit of " + std::to_string(kib) + " KiB";
        inARow = r.exitStatus == 0 ? inARow + 1 : 0;
        if (r.exitStatus == 0 || r.exitStatus == 1) {
            started = true;
        } else {
            // Below what the program needs to start, the dynamic loader gives up
            // (127) or a static C library's start-up faults; never above it.
            EXPECT_FALSE(started) << at << ": status " << r.exitStatus << ", signal " << r.signal;
            EXPECT_TRUE(r.exitStatus == 127 || r.signal == SIGSEGV)
                << at << ": status " << r.exitStatus << ", signal " << r.signal;
        }
        if (r.exitStatus == 0) {
            succeeded++;
            EXPECT_EQ(sha256Hex(readText(dir.file("modifreq.WAV"))), kFileDigest) << at;
            continue;
        }
        if (r.exitStatus == 1) {
            reported++;
            EXPECT_TRUE(shortOfMemory.matches(r.err)) << at << ": " << r.err;
        }
        EXPECT_TRUE(readBytes(dir.file("modifreq.WAV")) == old) << "old file changed " << at;
    }
    EXPECT_GT(reported, 0);
    EXPECT_GT(succeeded, 0);
}

const std::string kUsage =
    "usage: modifreq\n"
    "       modifreq -h | --help | --version\n";

const std::string kHelp =
    kUsage +
    "Synthesizes a four-second 440 Hz test tone, takes its 131072-point FFT, copies\n"
    "the real part of every even bin into that bin and the next, clears the\n"
    "imaginary parts and transforms back. Prints the real parts of the 44800 even\n"
    "bins on standard output and writes the result as the mono 8-bit PCM file\n"
    "modifreq.WAV in the current directory, replacing an existing one only once\n"
    "the new file is complete. Exit status: 0 when the values were printed and the\n"
    "file saved, 1 when either failed or memory ran out (the reason is on standard\n"
    "error), 2 for a usage error.\n";

// "--" alone ends the options and leaves no argument: the run as without one.
TEST(RunArguments, DoubleDashAloneRunsTheRun) {
    ScratchDir dir;
    const Outcome r = runIn(dir, nullptr, nullptr, {"--"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sha256Hex(r.out), kStdoutDigest);
    EXPECT_EQ(sha256Hex(readText(dir.file("modifreq.WAV"))), kFileDigest);
}

// Any other argument answers at once: the help or the version with status 0, anything
// else the usage on stderr with status 2. None runs the run: the old file stays
// as it was and nothing else appears beside it.
TEST(RunArguments, AnswerWithoutRunningTheRun) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const auto unexpected = [](const std::string& shown) {
        return "modifreq: argument inattendu: \"" + shown + "\"\n" + kUsage;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, kHelp, ""},
        {{"-h"}, 0, kHelp, ""},
        {{"--version"}, 0, "modifreq " MODIFREQ_VERSION "\n", ""},
        {{"anything"}, 2, "", unexpected("anything")},
        {{"--bogus"}, 2, "", unexpected("--bogus")},
        {{"-"}, 2, "", unexpected("-")},
        // "--" ends the options; the program takes no operand after it.
        {{"--", "x"}, 2, "", unexpected("x")},
        {{"--", "--"}, 2, "", unexpected("--")},
        {{"--", "--help"}, 2, "", unexpected("--help")},
        {{"--", ""}, 2, "", unexpected("")},
        {{"--help", "--"}, 0, kHelp, ""},
        {{"--version", "--"}, 0, "modifreq " MODIFREQ_VERSION "\n", ""},
        {{"--help", "--", "x"}, 2, "", unexpected("x")},
        {{"x", "--"}, 2, "", unexpected("x")},
        {{"--help", "--version", "--"}, 2, "", unexpected("--version")},
        {{""}, 2, "", unexpected("")},
        {{"--help", "extra"}, 2, "", unexpected("extra")},
        {{"--version", "--help"}, 2, "", unexpected("--help")},
        {{"x", "--help"}, 2, "", unexpected("x")},
        // The terminal gets no control sequence from an argument.
        {{"\x1b]0;title\x07\"\\"}, 2, "", unexpected("\\x1B]0;title\\x07\\\"\\\\")},
        // Shown as the trace shows names: UTF-8 characters as they are.
        {{"caf\xc3\xa9.wav"}, 2, "", unexpected("caf\xc3\xa9.wav")},
    };
    const std::vector<unsigned char> old(1000, 0xAB);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ScratchDir dir;
        writeBytes(dir.file("modifreq.WAV"), old);
        const Outcome r = runIn(dir, nullptr, nullptr, c.args);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(readBytes(dir.file("modifreq.WAV")) == old) << "the old file was changed";
        EXPECT_EQ(entriesOf(dir),
                  (std::set<std::string>{"modifreq.WAV", "stdout.txt", "stderr.txt"}));
    }
}

TEST(RunArguments, HelpThatCannotBeWrittenGivesExitStatusOne) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        ScratchDir dir;
        const Outcome r = runIn(dir, "/dev/full", nullptr, {option});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, "modifreq: ecriture de la sortie standard impossible\n");
        EXPECT_EQ(entriesOf(dir), (std::set<std::string>{"stderr.txt"}));
    }
}

}  // namespace
