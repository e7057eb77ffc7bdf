// A growable wide text kept as a list of fixed blocks, so that long text
// (Base64 of a blob, a long datum) never needs one large contiguous
// allocation while it is being built, and what is stored never moves.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/hresult.h"

namespace tq {

class SegmentedText {
  public:
    static constexpr std::size_t kBlockUnits = 2016;

    // Appends n units; absent text or n = 0 does nothing. Always keeps room
    // for one more unit than stored, so 2016 units take two blocks.
    void Append(const char16_t* text, std::size_t n);

    // The whole text as one string, replacing what out held. E_OUTOFMEMORY
    // (out left empty) when there is no memory for it.
    HRESULT Join(std::u16string& out) const;

    // Copies up to count units from position on into out; returns how many.
    std::size_t CopyOut(std::size_t position, char16_t* out, std::size_t count) const;

    // Length to 0; the blocks stay allocated for the next text.
    void Clear();

    std::size_t Length() const { return length_; }
    std::size_t BlockCount() const { return blocks_.size(); }

  private:
    std::vector<std::unique_ptr<char16_t[]>> blocks_;
    std::size_t length_ = 0;
};

}  // namespace tq
