// What a verify of a backup file found: the engine fills it in, the front
// ends show it.
#pragma once

#include <cstdint>
#include <string>

namespace tq {

struct VerifyReport {
    std::int32_t version = 0;
    std::uint64_t attributes = 0;      // attribute rows a restore would store
    std::uint64_t overflowDatums = 0;  // of them, datums kept in overflow rows
    std::uint64_t blobs = 0;
    std::uint64_t blobBytes = 0;  // decoded
    std::uint64_t fileBytes = 0;  // as stored (compressed, for a compressed file)
    bool compressed = false;
    // A compressed file that began with the end mark, which matched.
    bool endMarked = false;
    // zstd frames of a compressed file that carry no checksum of their own.
    std::uint64_t framesWithoutChecksum = 0;
    // The file's checksum file was there and matched; its digest.
    bool checksumMatched = false;
    std::string sha256;
};

}  // namespace tq
