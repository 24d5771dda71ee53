/*
 * Exercises WavData against real files: the bytes and status of save, its effect on existing
 * targets, the trace, the error reports, the byte order helpers, the escaping of text and the
 * release of samples. Most save tests build a record with recordOf, write it into a ScratchDir and
 * compare the file with runFile or with a header spelled out by hand. Failure tests also check
 * that the old content and the directory listing are as before. Work that changes the privileges,
 * limits or standard output of a process runs in a forked child, whose exit status carries the
 * result back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <modifreq/wavdata.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "wav_fixtures.h"

namespace {

struct HeaderCase {
    const char* name;
    Format format;
    // Also fixes the RIFF size in the header, which is 36 more: 89600 + 36 = 89636 = 0x00015E24,
    // stored as 24 5E 01 00.
    std::uint32_t datasize;
    Bytes header;  // the 44 bytes expected in front of the samples
};

// Headers spelled out byte by byte, little-endian, BytePerSec before BytePerBloc.
const HeaderCase kHeaderCases[] = {
    {"run record", kRunFormat, 89600,
     cat({str("RIFF"),
          {0x24, 0x5E, 0x01, 0x00},
          str("WAVE"),
          str("fmt "),
          {16, 0, 0, 0},
          {1, 0},
          {1, 0},
          {0x80, 0x57, 0, 0},
          {0x80, 0x57, 0, 0},
          {1, 0},
          {8, 0},
          str("data"),
          {0x00, 0x5E, 0x01, 0x00}})},
    {"empty record", kRunFormat, 0,
     cat({str("RIFF"),
          {36, 0, 0, 0},
          str("WAVE"),
          str("fmt "),
          {16, 0, 0, 0},
          {1, 0},
          {1, 0},
          {0x80, 0x57, 0, 0},
          {0x80, 0x57, 0, 0},
          {1, 0},
          {8, 0},
          str("data"),
          {0, 0, 0, 0}})},
    {"odd size, stereo 16-bit",
     {1, 2, 44100, 4, 176400, 16},
     7,
     cat({str("RIFF"),
          {43, 0, 0, 0},
          str("WAVE"),
          str("fmt "),
          {16, 0, 0, 0},
          {1, 0},
          {2, 0},
          {0x44, 0xAC, 0, 0},
          {0x10, 0xB1, 0x02, 0},
          {4, 0},
          {16, 0},
          str("data"),
          {7, 0, 0, 0}})},
    // 16-bit fields keep their low 16 bits only; 32-bit fields are written in full.
    {"wide fields",
     {0x10003, 0x10001, 0x12345678, 0xABCD0002, 0x9ABCDEF0, 0x70008},
     3,
     cat({str("RIFF"),
          {39, 0, 0, 0},
          str("WAVE"),
          str("fmt "),
          {16, 0, 0, 0},
          {3, 0},
          {1, 0},
          {0x78, 0x56, 0x34, 0x12},
          {0xF0, 0xDE, 0xBC, 0x9A},
          {2, 0},
          {8, 0},
          str("data"),
          {3, 0, 0, 0}})},
};

TEST(WavSave, WritesTheCanonicalHeaderAndTheSamplesUnchanged) {
    for (const HeaderCase& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        Bytes samples(c.datasize);
        for (std::uint32_t i = 0; i < c.datasize; i++) {
            // Neighbouring bytes differ (11, 48, 85, ...) and the sequence repeats only after 256,
            // so a shifted or lost byte shows in the comparison.
            samples[i] = static_cast<unsigned char>(i * 37 + 11);
        }
        const WavData rec = recordOf(c.format, samples);
        ScratchDir dir;
        const std::string path = dir.file("out.wav");
        const Captured r = saveCaptured(rec, path);
        EXPECT_EQ(r.status, 1);
        // The trace shows the audio format as the record holds it, not as the file stores it: for
        // "wide fields" it prints 65539 (0x10003), while the header keeps only 3.
        EXPECT_EQ(r.out,
                  "Save file: \"" + path + "\"\n\n" + std::to_string(c.format.audioFormat) + "\n");
        EXPECT_EQ(r.err, "");
        // Checks the table itself, so that a field missing from a hand-written header is not taken
        // for a failure of save.
        ASSERT_EQ(c.header.size(), 44u);
        EXPECT_EQ(readBytes(path), cat({c.header, samples}));  // no pad byte after odd sizes
    }
}

// The new file is 44 + 3 = 47 bytes; anything left of the old 1000 would make it longer.
TEST(WavSave, TruncatesALongerExistingFile) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    writeBytes(path, Bytes(1000, 0xAA));
    ASSERT_EQ(saveCaptured(recordOf(kRunFormat, {1, 2, 3}), path).status, 1);
    EXPECT_EQ(readBytes(path).size(), 47u);
}

TEST(WavSave, PathInMissingDirectoryIsReportedAndWritesNothing) {
    ScratchDir dir;
    const std::string path = dir.file("missing/out.wav");
    const Captured r = saveCaptured(recordOf(kRunFormat, {1, 2, 3}), path);
    EXPECT_EQ(r.status, -1);
    // The path is traced before the opening fails, and the audio format number, which a successful
    // save prints next, does not appear.
    EXPECT_EQ(r.out, "Save file: \"" + path + "\"\n\n");
    EXPECT_EQ(errorMessage(r.err), "ouverture du fichier");
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// /dev/full can be opened but every write to it fails with ENOSPC, so the status is -3 for writing
// and not -1 for opening.
TEST(WavSave, FullDiskIsAFailure) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full on this system";
    }
    const Captured r = saveCaptured(recordOf(kRunFormat, Bytes(89600, 0x80)), "/dev/full");
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(errorMessage(r.err), "ecriture du fichier");
}

// A size without an array has to be noticed before the target is touched: the 500 old bytes must
// still be there after the -4.
TEST(WavSave, MissingSamplesLeaveTheTargetUntouched) {
    ScratchDir dir;
    const std::string path = dir.file("keep.wav");
    const Bytes before(500, 0x42);
    writeBytes(path, before);
    WavData wav;
    wav.setDatasize(10);  // but no array
    const Captured r = saveCaptured(wav, path);
    EXPECT_EQ(r.status, -4);
    EXPECT_EQ(errorMessage(r.err), "donnees absentes");
    EXPECT_EQ(readBytes(path), before);
}

TEST(WavSave, ReplacesAFileKeepingItsModeAndLeavesNothingElse) {
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    writeBytes(path, Bytes(500, 0xAA));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    saveQuietly(recordOf(kRunFormat, ramp(1000)), path);
    EXPECT_EQ(readBytes(path), runFile(ramp(1000)));
    EXPECT_EQ(modeOf(path), 0640u);
    // The listing shows a temporary file left in the directory, which the content and mode checks
    // would miss.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.wav"});

    // A new file gets the mode a plain create gives.
    const mode_t mask = umask(027);
    // With the mask 027 a plain create gives 0666 & ~027 = 0640. The mask belongs to the whole
    // process, so it is put back right after the save, before any check.
    saveQuietly(recordOf(kRunFormat, ramp(10)), dir.file("new.wav"));
    umask(mask);
    EXPECT_EQ(modeOf(dir.file("new.wav")), 0640u);
}

TEST(WavSave, ReplacedFileKeepsItsOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file to another owner";
    }
    ScratchDir dir;
    const std::string path = dir.file("out.wav");
    writeBytes(path, Bytes(10, 0));
    // User and group 65534 differ from root, who runs the save, so a replacement that did not take
    // over the old owner would be seen as root's.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    saveQuietly(recordOf(kRunFormat, ramp(10)), path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

// The link stays a link; its target, reached through a relative path, gets the content.
TEST(WavSave, WritesThroughASymlink) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_directory(dir.file("links"));
    const std::string target = dir.file("real/target.wav"), link = dir.file("links/link.wav");
    writeBytes(target, Bytes(3, 1));
    // An unusual mode, unlike the 0644 that the common umask 022 gives a new file, so finding it
    // afterwards means it was kept.
    ASSERT_EQ(chmod(target.c_str(), 0604), 0);
    // A relative link is resolved from the directory that holds it, here links/, and not from the
    // working directory of the test.
    ASSERT_EQ(symlink("../real/target.wav", link.c_str()), 0);
    saveQuietly(recordOf(kRunFormat, ramp(100)), link);
    EXPECT_EQ(std::filesystem::read_symlink(link), "../real/target.wav");
    EXPECT_EQ(readBytes(target), runFile(ramp(100)));
    EXPECT_EQ(modeOf(target), 0604u);
    // Both directories are listed, because a temporary file could be left beside the target or
    // beside the link.
    EXPECT_EQ(namesIn(dir.file("real")), std::vector<std::string>{"target.wav"});
    EXPECT_EQ(namesIn(dir.file("links")), std::vector<std::string>{"link.wav"});
}

// Where replacing the file would change what the name designates, the file itself is
// written: a second hard link, and an open file named through /dev/fd, see the content.
TEST(WavSave, WritesInPlaceWhereTheNameIsNotTheFilesOnly) {
    ScratchDir dir;
    const std::string path = dir.file("a.wav"), other = dir.file("b.wav");
    // Longer than the 44 + 100 = 144 bytes to come, so writing in place must also cut off the old
    // tail.
    writeBytes(path, Bytes(5000, 0xAA));
    // Both names now share one file. Renaming a new file onto a.wav would leave b.wav with the old
    // content.
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    saveQuietly(recordOf(kRunFormat, ramp(100)), path);
    EXPECT_EQ(readBytes(other), runFile(ramp(100)));

    const std::string opened = dir.file("opened.wav");
    const int fd = open(opened.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    saveQuietly(recordOf(kRunFormat, ramp(7)), "/dev/fd/" + std::to_string(fd));
    // The expected file is 44 + 7 = 51 bytes. Asking for 100 lets surplus bytes show, and pread at
    // offset 0 works wherever the descriptor's own position stands.
    Bytes viaFd(100);
    viaFd.resize(static_cast<std::size_t>(pread(fd, viaFd.data(), viaFd.size(), 0)));
    close(fd);
    EXPECT_EQ(viaFd, runFile(ramp(7)));
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a.wav", "b.wav", "opened.wav"}));

    // A device is not a file to be replaced: the save has to write to it and succeed.
    EXPECT_EQ(saveCaptured(recordOf(kRunFormat, ramp(7)), "/dev/null").status, 1);
}

// A read-only directory holding a writable file: the kernel refuses a replacement beside
// it (EACCES), so the file is written in place.
TEST(WavSave, ReadOnlyDirectoryWritableFileIsWrittenInPlace) {
    ScratchDir dir;
    const std::string sub = dir.file("ro"), path = dir.file("ro/out.wav");
    std::filesystem::create_directory(sub);
    writeBytes(path, Bytes(10, 0));
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Without write permission on the directory no entry can be created or renamed in it, while
    // the file itself, at 0666, stays writable.
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    // mkdtemp creates the directory with mode 0700. When root runs the test, the unprivileged user
    // of saveAsUser could not even reach the file without this.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(saveAsUser(recordOf(kRunFormat, ramp(10)), path), 1);
    EXPECT_EQ(readBytes(path), runFile(ramp(10)));
    // Gives the write permission back so that ScratchDir can delete the file inside when the test
    // does not run as root.
    chmod(sub.c_str(), 0755);
}

TEST(WavSave, TargetsThatCannotBeWrittenAreOpeningFailures) {
    const struct {
        const char* name;
        std::function<std::string(const ScratchDir&)> prepare;  // returns the target
    } cases[] = {
        {"missing directory", [](const ScratchDir& d) { return d.file("missing/out.wav"); }},
        {"a directory in the target's place",
         [](const ScratchDir& d) {
             std::filesystem::create_directory(d.file("out.wav"));
             return d.file("out.wav");
         }},
        {"read-only file",
         [](const ScratchDir& d) {
             writeBytes(d.file("out.wav"), Bytes(10, 0x55));
             // The directory around it is open to all, so the kernel would allow a rename over
             // this file. The save must still respect the file's own read-only mode and fail.
             chmod(d.file("out.wav").c_str(), 0444);
             return d.file("out.wav");
         }},
        {"read-only directory, no file",
         [](const ScratchDir& d) {
             std::filesystem::create_directory(d.file("ro"));
             chmod(d.file("ro").c_str(), 0555);
             return d.file("ro/out.wav");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // Opens the 0700 directory of mkdtemp to the unprivileged user, so that a failure comes
        // from the obstacle the case prepares and not from the scratch directory.
        ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
        const std::string path = c.prepare(dir);
        const std::vector<std::string> before = namesIn(dir.path());
        // Only a regular file has content to compare; for a directory or a missing target this
        // stays empty and the check below is skipped.
        const Bytes old = std::filesystem::is_regular_file(path) ? readBytes(path) : Bytes();
        EXPECT_EQ(saveAsUser(recordOf(kRunFormat, ramp(10)), path), -1);
        EXPECT_EQ(namesIn(dir.path()), before);
        if (std::filesystem::is_regular_file(path)) {
            EXPECT_EQ(readBytes(path), old);
        }
        // Lets ScratchDir clean up after the last case. In the others "ro" does not exist, and the
        // failed chmod is ignored.
        chmod(dir.file("ro").c_str(), 0755);
    }
}

// A small file system that holds the old file but not the new one.
TEST(WavSave, DiskFullKeepsThePreviousFileAndLeavesNoTemporary) {
    ScratchDir dir;
    const std::string mnt = dir.file("small");
    std::filesystem::create_directory(mnt);
    // The size is 65536 bytes: the first file, 40044, fits, and the second, 89644, would not fit
    // even on an empty disk. Mounting needs privileges, hence the skip.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    }
    const std::string path = mnt + "/modifreq.WAV";
    saveQuietly(recordOf(kRunFormat, ramp(40000)), path);
    const Bytes before = readBytes(path);

    const Captured r = saveCaptured(recordOf(kRunFormat, noise(89600)), path);
    EXPECT_EQ(r.status, -3);
    EXPECT_EQ(errorMessage(r.err), "ecriture du fichier");
    // The old file survives only if save does not overwrite it before the new content is complete.
    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(namesIn(mnt), std::vector<std::string>{"modifreq.WAV"});
    // The mount has to go before ScratchDir removes the directory under it. The checks since the
    // mount do not leave the test when they fail, so this line is reached.
    umount2(mnt.c_str(), MNT_DETACH);
}

// A file-size limit (ulimit -f) stops the writes part-way; with SIGXFSZ ignored, as
// the program does, that is a failed save and the old file stays.
TEST(WavSave, FileSizeLimitKeepsThePreviousFile) {
    ScratchDir dir;
    const std::string path = dir.file("modifreq.WAV");
    saveQuietly(recordOf(kRunFormat, ramp(40000)), path);
    const Bytes before = readBytes(path);
    // The limit and the ignored signal stay in the child; set here, they would affect every later
    // test in the process.
    const int status = saveInChild(recordOf(kRunFormat, noise(89600)), path, [] {
        // 61440 bytes lies between the old file's 40044 and the new one's 89644, so the write is
        // cut off part-way. Left at its default, SIGXFSZ would kill the child, and saveInChild
        // would report 100 instead of -3.
        const struct rlimit limit = {60 * 1024, 60 * 1024};
        return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    });
    EXPECT_EQ(status, -3);
    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"modifreq.WAV"});
}

// A thread's trace goes to the stream it sets, byte for byte what std::cout gets by
// default; other threads keep theirs, and standard output gets none of it.
TEST(WavTrace, EachThreadSendsItsTraceWhereItSets) {
    ScratchDir dir;
    constexpr int kThreads = 4;
    std::vector<std::string> paths, expected;
    for (int t = 0; t < kThreads; t++) {
        paths.push_back(dir.file("thread" + std::to_string(t) + ".wav"));
        // Each thread has its own path and size, 1000 to 1003 bytes, so that a trace landing in
        // the wrong stream can be told apart.
        const WavData rec = recordOf(kRunFormat, noise(1000 + t));
        WavData back;
        const std::string saved = saveCaptured(rec, paths[t]).out;
        // The reference is one save followed by one load, taken through std::cout before any
        // thread starts.
        expected.push_back(saved + loadCaptured(back, paths[t]).out);
    }
    std::vector<std::ostringstream> streams(kThreads);
    // The capture covers the whole process, so it starts before the first thread and is read after
    // the last one has ended.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is copied because the loop changes it while the thread runs; the streams and paths are
        // shared by reference and outlive the join.
        threads.emplace_back([&, t] {
            WavData::setTrace(&streams[t]);
            for (int round = 0; round < 20; round++) {
                // Empties the stream each round, so that it ends with the trace of the last round
                // only, which is what expected holds.
                streams[t].str("");
                const WavData rec = recordOf(kRunFormat, noise(1000 + t));
                WavData back;
                if (rec.save(paths[t].c_str()) != 1 || back.load(paths[t].c_str()) != 1) {
                    // Google Test checks are left to the main thread: this text makes the
                    // comparison after the join fail.
                    streams[t] << "failed";
                    return;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(streams[t].str(), expected[t]);
    }
}

// With the trace sent nowhere, save("/dev/stdout") gives a pipe the WAV bytes alone,
// and the reports still reach stderr.
TEST(WavTrace, NowhereLeavesStandardOutputToTheFile) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Empties the buffer before the fork, so that the child does not inherit pending text that
    // could end up in the pipe.
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        WavData::setTrace(nullptr);
        WavData missing;
        const bool reported = missing.load("/nonexistent/in.wav") == -1;
        // _exit leaves the child without running the test program's exit handlers or the remaining
        // tests. Status 0 means that both the load failure and the save came out as expected.
        _exit(reported && recordOf(kRunFormat, ramp(3000)).save("/dev/stdout") == 1 ? 0 : 1);
    }
    // While the parent holds a write end open, read never sees the end of the pipe and the loop
    // below would not finish.
    close(fds[1]);
    Bytes piped;
    unsigned char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid, so a child with more output than a pipe holds cannot
    // block forever.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        piped.insert(piped.end(), buf, buf + n);
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(piped, runFile(ramp(3000)));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // setTrace returns the stream that was set before. The second call below must therefore return
    // nullptr, and it restores the trace for the tests that follow.
    std::ostream* before = WavData::setTrace(nullptr);
    WavData missing;
    EXPECT_EQ(missing.load("/nonexistent/in.wav"), -1);
    EXPECT_EQ(WavData::setTrace(before), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(errorMessage(testing::internal::GetCapturedStderr()), "ouverture du fichier");
}

TEST(WavError, NamesTheCodeAndReturnsIt) {
    const struct {
        int code;
        const char* text;
    } cases[] = {{-1, "ouverture du fichier"},
                 {-2, "le fichier n'est pas au format WAVE"},
                 {-3, "ecriture du fichier"},
                 {-4, "donnees absentes"},
                 {-5, "memoire insuffisante"},
                 {-6, "lecture du fichier"},
                 {7, "inconnue"}};
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // The second argument is the line number shown after the L. The code comes back unchanged,
        // even 7, which has no message of its own.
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
        // The value read back as an int. Two bytes are not sign-extended, so FF FF gives 65535,
        // while four bytes fill the int and FF FF FF FF gives -1.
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
        // Filled with a marker, so that a write beyond the n bytes asked for is visible in the
        // byte after them.
        unsigned char inPlace[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        WavData::toLittleEndian(inPlace, c.value, c.n);
        EXPECT_EQ(Bytes(inPlace, inPlace + c.n), c.bytes) << c.value;
        if (c.n < 4) {
            EXPECT_EQ(inPlace[c.n], 0xEE) << "wrote past n";
        }
        // This overload returns a new array that the caller must release with delete[].
        unsigned char* fresh = WavData::toLittleEndian(c.value, c.n);
        EXPECT_EQ(Bytes(fresh, fresh + c.n), c.bytes);
        delete[] fresh;
        EXPECT_EQ(WavData::fromLittleEndian(c.bytes.data(), c.n), c.decoded);
    }
}

// printable's form read back: \\, \" and \xNN are the only escapes, every other byte
// stands for itself. Nullopt where the text is not in that form (a lone backslash,
// a raw double quote, a control byte, a bad escape).
std::optional<std::string> unescaped(const std::string& shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        // An escaped quote is consumed together with its backslash further down, so a quote met
        // here is a raw one.
        if (c < 0x20 || c == 0x7F || c == '"') {
            return std::nullopt;
        }
        if (c != '\\') {
            text += shown[i];
        } else if (i + 1 < shown.size() && (shown[i + 1] == '\\' || shown[i + 1] == '"')) {
            text += shown[++i];
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(shown[i + 3]))) {
            // Two hex digits make one byte: \x0A becomes 0x0A. Adding 3 here and 1 in the loop
            // header steps over all four characters.
            text += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            return std::nullopt;
        }
    }
    return text;
}

// The one escaped form of names and tags: every text comes back from it whole (so
// two texts never look alike), and what is shown holds no byte a terminal acts on.
TEST(WavText, PrintableIsOneToOneAndSafe) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain.wav", "plain.wav"},
        {"a\\x0A.wav", "a\\\\x0A.wav"},
        {"a\n.wav", "a\\x0A.wav"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
        {"caf\xc3\xa9 \xe2\x99\xaa \xf0\x9f\x8e\xb5", "caf\xc3\xa9 \xe2\x99\xaa \xf0\x9f\x8e\xb5"},
        {"csi\xc2\x9b", "csi\\xC2\\x9B"},  // a C1 control
        {"cut\xe2\x99", "cut\\xE2\\x99"},  // a character cut short
        {"overlong\xc0\xaf\xe0\x80\xaf", "overlong\\xC0\\xAF\\xE0\\x80\\xAF"},
        {"surrogate\xed\xa0\x80", "surrogate\\xED\\xA0\\x80"},
        {"latin1\xe9", "latin1\\xE9"},
        {"no lead\xfe\x92\x8b\xf5\x80\x80\x80", "no lead\\xFE\\x92\\x8B\\xF5\\x80\\x80\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WavData::printable(c.text), c.shown);
    }
    // Every text of up to three bytes drawn from the bytes that matter: escapes,
    // controls, and the pieces of UTF-8 characters, whole and cut.
    const std::string alphabet("a\\\"x0A\n\0\x7f\xc2\x9b\xa9\xc3\xe2\x99\xaa\xed\xa0\xf0\x9f\xfe",
                               21);
    // Grows by length: each round appends the 21 bytes to the texts of the previous length only,
    // which lie between from and to. That makes 1 + 21 + 441 + 9261 = 9724 texts.
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0, length = 0; length < 3; length++) {
        // Fixed before the loop, because push_back makes the vector longer while it is being
        // walked.
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; i++) {
            for (const char c : alphabet) {
                texts.push_back(texts[i] + c);
            }
        }
        from = to;
    }
    for (const std::string& text : texts) {
        const std::string shown = WavData::printable(text);
        // If each text can be recovered from its shown form, no two texts can share one.
        ASSERT_EQ(unescaped(shown), text) << "shown as " << shown;
        // Made only of what printable keeps: shown again, only the backslashes and
        // double quotes of its escapes gain one.
        std::string again;
        for (const char c : shown) {
            // For example \x0A is shown again as \\x0A: the backslash is doubled and the rest
            // stays as it is.
            again += c == '\\' || c == '"' ? std::string{'\\', c} : std::string(1, c);
        }
        ASSERT_EQ(WavData::printable(shown), again) << shown;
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
    // The size outlives the array, so a record is left with 4 bytes announced and none held, the
    // kind of state that save answers with -4.
    EXPECT_EQ(wav.datasize, 4u);
}

}  // namespace
