// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when the test ends; and whole-file byte helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/crt/utf.h"

namespace tq::test {

class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the six X's inside the string's own buffer, so pattern then names the
        // folder it made.
        std::string pattern = (std::filesystem::temp_directory_path() / "tqtest-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a temporary folder";
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind silently.
        std::filesystem::remove_all(path_, ec);
    }
    // Copies are forbidden so that only one object ever removes the folder.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // An empty name gives the folder itself; Path("t") gives the folder, a slash and "t".
    std::string Path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }
    std::u16string WPath(const std::string& name = "") const { return Widen(Path(name)); }

  private:
    std::string path_;
};

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    // Binary mode keeps CR LF and other bytes as given, and trunc drops any earlier contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tq::test
