/*
 * Stores appended text across fixed blocks of kBlockUnits units, addressed by position /
 * kBlockUnits and position % kBlockUnits. Append and CopyOut both split their copies at block
 * edges.
 */
#include "globalinclude/tqxmlutils/segmentedtext.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tq {

void SegmentedText::Append(const char16_t* text, std::size_t n) {
    if (text == nullptr || n == 0) return;
    // For 2014 units from empty, (0 + 2014 + 1) / 2016 + 1 gives 1 block; for 2015 units it gives
    // 2 blocks.
    const std::size_t needed = (length_ + n + 1) / kBlockUnits + 1;
    if (needed > blocks_.size()) {
        // Blocks are only added, never replaced, so stored text stays in place.
        blocks_.reserve(needed);
        while (blocks_.size() < needed) blocks_.push_back(std::make_unique<char16_t[]>(kBlockUnits));
    }
    std::size_t at = length_;
    while (n > 0) {
        const std::size_t block = at / kBlockUnits;
        const std::size_t offset = at % kBlockUnits;
        // For example, at position 2000 an append of 50 puts 16 units in block 0 and 34 in block
        // 1.
        const std::size_t k = std::min(n, kBlockUnits - offset);
        std::memcpy(blocks_[block].get() + offset, text, k * sizeof(char16_t));
        text += k;
        at += k;
        n -= k;
    }
    length_ = at;
}

std::size_t SegmentedText::CopyOut(std::size_t position, char16_t* out, std::size_t count) const {
    if (position >= length_) return 0;
    count = std::min(count, length_ - position);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t block = position / kBlockUnits;
        const std::size_t offset = position % kBlockUnits;
        const std::size_t k = std::min(count - done, kBlockUnits - offset);
        std::memcpy(out + done, blocks_[block].get() + offset, k * sizeof(char16_t));
        done += k;
        position += k;
    }
    return done;
}

HRESULT SegmentedText::Join(std::u16string& out) const {
    out.clear();
    try {
        // Built in a local string so that a failed allocation leaves out empty.
        std::u16string joined;
        joined.resize(length_);
        CopyOut(0, joined.data(), length_);
        out = std::move(joined);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::length_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void SegmentedText::Clear() {
    length_ = 0;
    // Old units past length_ remain in the blocks but are never read, since CopyOut stops at
    // length_.
    if (!blocks_.empty()) blocks_[0][0] = u'\0';
}

}  // namespace tq
