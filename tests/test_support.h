// Small helpers shared by the tests: valgrind detection, a scratch directory,
// whole-file I/O, a SHA-256 digest and regular expressions.
#ifndef MODIFREQ_TEST_SUPPORT_H
#define MODIFREQ_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

// True when the test runs under valgrind, where work costs tens of times more.
inline bool underValgrind() {
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// A fresh directory under the test temp dir, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = testing::TempDir() + "modifreq-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed for " << tmpl;
        }
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Whole chunks at a time: a character iterator over tens of megabytes costs
// seconds in a test built at -Og.
inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    return bytes;
}

inline std::string readText(const std::string& path) {
    const std::vector<unsigned char> b = readBytes(path);
    return std::string(b.begin(), b.end());
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The byte runs one after the other: headers composed field by field in a test.
inline std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const std::vector<unsigned char>& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The SHA-256 digest of bytes as 64 lowercase hex digits, as sha256sum prints it,
// so that a pinned output can be checked with common tools.
inline std::string sha256Hex(const std::string& bytes) {
    static const std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // The message, a 1 bit, zeros to 56 bytes modulo 64, and the bit length big-endian.
    std::string m = bytes;
    m.push_back(static_cast<char>(0x80));
    while (m.size() % 64 != 56) {
        m.push_back('\0');
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    for (int i = 7; i >= 0; i--) {
        m.push_back(static_cast<char>(bits >> (8 * i)));
    }
    for (std::size_t block = 0; block < m.size(); block += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; i++) {
            const auto byte = [&](int j) {
                return static_cast<std::uint32_t>(static_cast<unsigned char>(m[block + 4 * i + j]));
            };
            w[i] = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        }
        for (int i = 16; i < 64; i++) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6],
                      hh = h[7];
        for (int i = 0; i < 64; i++) {
            const std::uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const std::uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        const std::uint32_t add[8] = {a, b, c, d, e, f, g, hh};
        for (int i = 0; i < 8; i++) {
            h[i] += add[i];
        }
    }
    std::string hex;
    for (std::uint32_t word : h) {
        char text[9];
        std::snprintf(text, sizeof text, "%08x", word);
        hex += text;
    }
    return hex;
}

// A POSIX extended regular expression, from <regex.h>: the templates of
// std::regex would double the compile time of a suite that uses it. POSIX
// knows no escapes such as \n: a newline in a pattern is the character itself.
class Pattern {
  public:
    explicit Pattern(const char* ere) : ok_(regcomp(&re_, ere, REG_EXTENDED) == 0) {
        if (!ok_) {
            ADD_FAILURE() << "not a POSIX extended regular expression: " << ere;
        }
    }
    ~Pattern() {
        if (ok_) {
            regfree(&re_);
        }
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The length of the longest match that starts at text[from], -1 if none starts there.
    long matchAt(const std::string& text, std::size_t from) const {
        regmatch_t m{};
        m.rm_so = static_cast<regoff_t>(from);
        m.rm_eo = static_cast<regoff_t>(text.size());
        // REG_STARTEND: the text's own length, NUL bytes included, from `from` on.
        if (!ok_ || regexec(&re_, text.c_str(), 1, &m, REG_STARTEND) != 0 ||
            m.rm_so != static_cast<regoff_t>(from)) {
            return -1;
        }
        return static_cast<long>(m.rm_eo - m.rm_so);
    }
    // Whether the whole text matches.
    bool matches(const std::string& text) const {
        return matchAt(text, 0) == static_cast<long>(text.size());
    }
    // Whether a match occurs anywhere in the text ($ is its end).
    bool occursIn(const std::string& text) const {
        regmatch_t m{};
        m.rm_eo = static_cast<regoff_t>(text.size());
        return ok_ && regexec(&re_, text.c_str(), 1, &m, REG_STARTEND) == 0;
    }

  private:
    regex_t re_;
    bool ok_;
};

#endif
