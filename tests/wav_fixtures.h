// What the WAV unit's tests share: the six format fields as one value, records holding
// given samples, byte builders for headers spelled out field by field, save and load
// with their stdout and stderr captured, and save in a child process.
#ifndef MODIFREQ_WAV_FIXTURES_H
#define MODIFREQ_WAV_FIXTURES_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <modifreq/wavdata.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

using Bytes = std::vector<unsigned char>;

struct Format {
    std::uint32_t audioFormat, nbrChanel, frequency, bytePerBloc, bytePerSec, bitsPerSample;
    bool operator==(const Format&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Format& f) {
    return os << "{" << f.audioFormat << ", " << f.nbrChanel << ", " << f.frequency << ", "
              << f.bytePerBloc << ", " << f.bytePerSec << ", " << f.bitsPerSample << "}";
}

// The run's file: PCM, mono, 22400 Hz, 8 bits.
inline const Format kRunFormat = {1, 1, 22400, 1, 22400, 8};

inline Format formatOf(const WavData& w) {
    return {w.audioFormat, w.nbrChanel, w.frequency, w.bytePerBloc, w.bytePerSec, w.bitsPerSample};
}

inline void setFormat(WavData& w, const Format& f) {
    w.setAudioFormat(f.audioFormat);
    w.setNbrChanel(f.nbrChanel);
    w.setFrequency(f.frequency);
    w.setBytePerBloc(f.bytePerBloc);
    w.setBytePerSec(f.bytePerSec);
    w.setBitsPerSample(f.bitsPerSample);
}

// Replaces the record's samples with its own copy of `samples`.
inline void setSamples(WavData& w, const Bytes& samples) {
    w.clearData();
    w.setDatasize(static_cast<std::uint32_t>(samples.size()));
    unsigned char* d = new unsigned char[samples.size() + 1];
    std::copy(samples.begin(), samples.end(), d);
    w.setData(d);
}

inline WavData recordOf(const Format& f, const Bytes& samples) {
    WavData w;
    setFormat(w, f);
    setSamples(w, samples);
    return w;
}

inline Bytes samplesOf(const WavData& w) {
    return w.data == nullptr ? Bytes() : Bytes(w.data, w.data + w.datasize);
}

// n bytes that differ from their neighbours: (7i + 3) mod 256.
inline Bytes ramp(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; i++) {
        b[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    return b;
}

// n pseudo-random bytes: a block shifted, repeated or lost anywhere in a large file shows.
inline Bytes noise(std::size_t n) {
    Bytes b(n);
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (unsigned char& c : b) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        c = static_cast<unsigned char>(x >> 56);
    }
    return b;
}

inline Bytes str(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

// v as n bytes, least significant first.
inline Bytes le(std::uint32_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; i++) {
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    return b;
}

inline Bytes prefix(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The RIFF header and format description of a mono 8-bit 22400 Hz file.
inline Bytes riffAndFormat(std::uint32_t fileSize, std::uint32_t blocSize = 16) {
    return cat({str("RIFF"), le(fileSize, 4), str("WAVE"), str("fmt "), le(blocSize, 4), le(1, 2),
                le(1, 2), le(22400, 4), le(22400, 4), le(1, 2), le(8, 2)});
}

inline Bytes dataHeader(std::uint32_t dataSize) {
    return cat({str("data"), le(dataSize, 4)});
}

// A status with what the call printed on stdout and stderr.
struct Captured {
    int status;
    std::string out, err;
};

inline Captured saveCaptured(const WavData& wav, const std::string& path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = wav.save(path.c_str());
    std::cout.flush();
    Captured r{status, testing::internal::GetCapturedStdout(), ""};
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

inline Captured loadCaptured(WavData& wav, const std::string& path) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = wav.load(path.c_str());
    Captured r{status, testing::internal::GetCapturedStdout(), ""};
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

inline void saveQuietly(const WavData& wav, const std::string& path) {
    const Captured r = saveCaptured(wav, path);
    ASSERT_EQ(r.status, 1) << path << ": " << r.err;
}

// The message of the single error line on stderr, or "" when stderr is empty.
// The lines are parsed by hand: <regex> would double the compile time of
// every suite that includes this header.
inline std::string errorMessage(const std::string& err) {
    if (err.empty()) {
        return "";
    }
    const std::string head = "Erreur wavdata.cpp L";
    const std::size_t digits = head.size();
    std::size_t colon = digits;
    while (colon < err.size() && err[colon] >= '0' && err[colon] <= '9') {
        ++colon;
    }
    const std::size_t end = err.find('\n');
    if (err.compare(0, digits, head) != 0 || colon == digits || err.compare(colon, 2, ": ") != 0 ||
        end < colon + 2 || end + 1 != err.size()) {
        return "<not one error line: " + err + ">";
    }
    return err.substr(colon + 2, end - colon - 2);
}

// The values of the load trace's fields, in order: what follows each
// "|    ->" up to the end of its line.
inline std::vector<std::string> tracedValues(const std::string& out) {
    const std::string arrow = "|    ->";
    std::vector<std::string> values;
    for (std::size_t at = out.find(arrow); at != std::string::npos; at = out.find(arrow, at)) {
        const std::size_t begin = at + arrow.size();
        const std::size_t end = out.find('\n', begin);
        if (end == std::string::npos) {
            break;
        }
        values.push_back(out.substr(begin, end - begin));
        at = end + 1;
    }
    return values;
}

// The names in a directory, sorted: a temporary file left behind shows here.
inline std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The file that save writes for `samples` in the run's format.
inline Bytes runFile(const Bytes& samples) {
    return cat({riffAndFormat(static_cast<std::uint32_t>(samples.size()) + 36),
                dataHeader(static_cast<std::uint32_t>(samples.size())), samples});
}

// save's status in a child process, its stdout and stderr on /dev/null, after `setUp`
// (which returns false when it cannot do its part); 100 when the child failed otherwise.
inline int saveInChild(const WavData& wav, const std::string& path,
                       const std::function<bool()>& setUp) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || !setUp()) {
            _exit(100);
        }
        _exit(wav.save(path.c_str()) + 10);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 100 ? WEXITSTATUS(status) - 10 : 100;
}

// A setUp for saveInChild (run as root): the child becomes user uid of group gid, with
// `groups` as its only supplementary groups.
inline std::function<bool()> becomeUser(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
    return [=] {
        return setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
    };
}

// save as an unprivileged user where the test runs as root, whose rights would mask
// the permission checks.
inline int saveAsUser(const WavData& wav, const std::string& path) {
    if (geteuid() != 0) {
        return saveCaptured(wav, path).status;
    }
    return saveInChild(wav, path, becomeUser(65534, 65534));
}

// A sysctl set for the test's length and put back afterwards, whatever happens. The
// setting is the whole machine's: the object holds a lock on it from before it reads
// the old value until it has put it back, so that tests running at once (this suite's
// or another checkout's) neither undo each other's setting nor put back a value that
// was another test's.
class Sysctl {
  public:
    explicit Sysctl(std::string name) : path_("/proc/sys/" + std::move(name)) {
        lock_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (lock_ >= 0) {
            while (flock(lock_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
        old_ = now();
    }
    ~Sysctl() {
        if (changed_) {
            std::ofstream(path_) << old_ << "\n";
        }
        if (lock_ >= 0) {
            close(lock_);
        }
    }
    Sysctl(const Sysctl&) = delete;
    Sysctl& operator=(const Sysctl&) = delete;
    // False when it cannot be set (not root, or /proc/sys read-only here).
    bool set(const std::string& value) {
        if (old_.empty()) {
            return false;
        }
        changed_ = true;
        std::ofstream out(path_);
        out << value << "\n";
        out.close();
        return out.good() && now() == value;
    }
    // The value as it is now.
    std::string now() const {
        std::ifstream in(path_);
        std::string value;
        std::getline(in, value);
        return value;
    }

  private:
    std::string path_, old_;
    int lock_ = -1;
    bool changed_ = false;
};

#endif
