// The overflow chunking rule worked out in UTF-16 units, for tests to check
// the engine's chunks (cut in UTF-8 bytes) against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crt/utf.h"

namespace tq::test {

// (offset, length) in units: at most chunkSize each, one unit shorter where
// a chunk would end inside a pair (unless it is one unit long).
inline std::vector<std::pair<std::size_t, std::size_t>> ChunksByRule(std::u16string_view text,
                                                                     std::uint64_t chunkSize) {
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(text.size() - pos, chunkSize));
        if (len > 1 && pos + len < text.size() && IsHighSurrogate(text[pos + len - 1]) &&
            IsLowSurrogate(text[pos + len]))
            --len;
        chunks.emplace_back(pos, len);
        pos += len;
    }
    return chunks;
}

}  // namespace tq::test
