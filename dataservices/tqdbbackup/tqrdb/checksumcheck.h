// The checksum file of a backup file that a restore or a verify reads: found
// before the file is read, its digest computed while the file is read (no
// second read), and compared once the file has been read to its end, before
// a restore commits anything.
#pragma once

#include <string>

#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"

namespace tq {

class ChecksumCheck {
  public:
    // Looks for the checksum file of path (standard input has none) and,
    // when there is one, has reader compute the digest; call before anything
    // is read. Raises when there is a checksum file that cannot be used.
    void Begin(TQComException& ex, itqXMLFileReader* reader, const std::u16string& path, bool standardInput);

    // Reads the rest of the file (a compressed file's end mark is checked
    // there) and compares the digests: raises when they differ.
    void End(TQComException& ex, itqXMLFileReader* reader);

    // After End: true when a checksum file was there and matched.
    bool Matched() const { return matched_; }
    const std::string& Digest() const { return digest_; }

  private:
    std::u16string path_;
    std::string expected_;  // empty without a checksum file
    std::string digest_;
    bool matched_ = false;
};

}  // namespace tq
