// Small helpers shared by the tests: a scratch directory and whole-file I/O.
#ifndef MODIFREQ_TEST_SUPPORT_H
#define MODIFREQ_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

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

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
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

#endif
