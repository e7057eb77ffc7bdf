#include "platform/crt/utf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/crt/utf8runs.h"

namespace tq {

namespace {}  // namespace

void AppendUtf8(std::string& out, std::u16string_view text) {
    // At most 3 bytes per unit (a pair: 4 bytes for 2 units): write in place,
    // then trim.
    const std::size_t start = out.size();
    out.resize(start + text.size() * 3);
    auto* o = reinterpret_cast<unsigned char*>(out.data() + start);
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (c < 0x80) {
            *o++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (IsHighSurrogate(c) && i + 1 < n && IsLowSurrogate(text[i + 1])) {
            const char32_t cp =
                0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            *o++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
            *o++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            ++i;
        } else {
            // BMP character, or an unpaired surrogate as its 3-byte form
            *o++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *o++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(o) - out.data()));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendUtf8(out, text);
    return out;
}

namespace {

// Decodes one character into out[0..1]; returns the bytes used (0: the
// sequence is cut short and may complete with more bytes) and sets units.
std::size_t DecodeOne(const unsigned char* s, std::size_t size, char16_t* out, int& units) {
    units = 1;
    unsigned char b0 = s[0];
    if (b0 < 0x80) {
        out[0] = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        out[0] = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= size) {
            units = 0;
            return 0;  // incomplete: wait for more bytes
        }
        unsigned char b = s[k];
        if ((b & 0xC0) != 0x80) {
            out[0] = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF) {
        out[0] = 0xFFFD;
        return 1;
    }
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
        out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        units = 2;
    } else {
        out[0] = static_cast<char16_t>(cp);  // surrogate code units included
    }
    return len;
}

}  // namespace

std::size_t DecodeUtf8Char(const unsigned char* s, std::size_t size, std::u16string& out) {
    char16_t units[2];
    int n = 0;
    const std::size_t used = DecodeOne(s, size, units, n);
    out.append(units, static_cast<std::size_t>(n));
    return used;
}

void AppendUtf16FromUtf8(std::u16string& out, std::string_view text) {
    // Never more units than bytes: write in place, then trim.
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char16_t* const first = out.data() + start;
    char16_t* o = first;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII goes eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t v;
            std::memcpy(&v, s + i, 8);
            if (v & 0x8080808080808080ULL) break;
            for (int k = 0; k < 8; ++k) o[k] = static_cast<char16_t>((v >> (8 * k)) & 0xFF);
            o += 8;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char b = s[i];
        if (b < 0x80) {
            *o++ = b;
            ++i;
            continue;
        }
        // The common 2- and 3-byte forms (no overlong form, no surrogate
        // among those leads) are decoded here; the rest, and anything
        // invalid, by DecodeOne.
        if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
            *o++ = static_cast<char16_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
            i += 2;
            continue;
        }
        if (b >= 0xE1 && b <= 0xEC && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
            *o++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
            i += 3;
            continue;
        }
        int units = 0;
        std::size_t used = DecodeOne(s + i, n - i, o, units);
        if (used == 0) {  // truncated sequence at the end
            *o = 0xFFFD;
            units = 1;
            used = 1;
        }
        o += units;
        i += used;
    }
    out.resize(start + static_cast<std::size_t>(o - first));
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    AppendUtf16FromUtf8(out, text);
    return out;
}

bool Utf8Utf16Length(std::string_view text, std::size_t& units) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // Long texts 32 bytes at a time where the processor can; the short ones
    // (most of a workspace's) would not fill a block.
    constexpr std::size_t kWide = 128;
    if (text.size() >= kWide && utf8runs::HasAvx2()) return utf8runs::Utf16LengthAvx2(s, text.size(), units);
    return utf8runs::Utf16LengthVector(s, text.size(), units);
}

void Utf8Decoder::Feed(const char* data, std::size_t size, std::u16string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (pendingSize_ != 0 && i < size) {
        pending_[pendingSize_++] = s[i++];
        std::size_t used = DecodeUtf8Char(pending_, pendingSize_, out);
        if (used == 0) continue;
        // Bytes of the pending buffer not used by this character are replayed.
        std::size_t rest = pendingSize_ - used;
        unsigned char tmp[4];
        for (std::size_t k = 0; k < rest; ++k) tmp[k] = pending_[used + k];
        pendingSize_ = 0;
        if (rest != 0) {
            // Rare: a bad lead byte followed by bytes that start over.
            std::string replay(reinterpret_cast<char*>(tmp), rest);
            Feed(replay.data(), replay.size(), out);
        }
    }
    while (i < size) {
        std::size_t used = DecodeUtf8Char(s + i, size - i, out);
        if (used == 0) {
            while (i < size) pending_[pendingSize_++] = s[i++];
            return;
        }
        i += used;
    }
}

void Utf8Decoder::Finish(std::u16string& out) {
    for (std::size_t k = 0; k < pendingSize_; ++k) out.push_back(0xFFFD);
    pendingSize_ = 0;
}

std::size_t WLen(const char16_t* s) {
    if (!s) return 0;
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

char16_t AsciiLower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool IEquals(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool IStartsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && IEquals(text.substr(0, prefix.size()), prefix);
}

Utf8Text ToUtf8Text(std::u16string_view units, std::string& storage) {
    storage.clear();
    AppendUtf8(storage, units);
    return {storage, units.size(), !HasSurrogateForm(storage)};
}

Utf8Text AsUtf8Text(std::string_view bytes, std::string& storage) {
    std::size_t units = 0;
    if (Utf8Utf16Length(bytes, units)) return {bytes, units, true};
    return ToUtf8Text(Utf8ToUtf16(bytes), storage);
}

Utf8Prefix Utf8UnitPrefix(std::string_view text, std::size_t limit) {
    const std::size_t n = text.size();
    std::size_t taken = 0, i = 0;
    while (i < n) {
        // Eight bytes at a time while their units surely fit (at most 9:
        // seven bytes and a 4-byte lead): a unit for each byte that is not a
        // continuation byte, one more for each 4-byte lead. A character
        // whose lead was counted here is passed over whole.
        if (n - i >= 8 && limit - taken >= 9) {
            std::uint64_t v;
            std::memcpy(&v, text.data() + i, 8);
            constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
            const std::uint64_t continuation = v & ~(v << 1) & kHigh;
            const std::uint64_t fourLead = v & (v << 1) & (v << 2) & (v << 3) & kHigh;
            const auto bytes = [](std::uint64_t marks) {
                return static_cast<std::size_t>(((marks >> 7) * 0x0101010101010101ULL) >> 56);
            };
            taken += 8 - bytes(continuation) + bytes(fourLead);
            i += 8;
            while (i < n && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
            continue;
        }
        const std::size_t length = Utf8CharBytes(static_cast<unsigned char>(text[i]));
        const std::size_t width = length == 4 ? 2 : 1;
        if (taken + width > limit) break;
        taken += width;
        i = std::min(i + length, n);
    }
    return {i, taken};
}

bool EndsInHighSurrogateForm(std::string_view text) {
    const std::size_t n = text.size();
    return n >= 3 && static_cast<unsigned char>(text[n - 3]) == 0xED &&
           (static_cast<unsigned char>(text[n - 2]) & 0xF0) == 0xA0;
}

bool AppendJoiningPairs(std::string& out, std::string_view more) {
    const auto byte = [](std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const std::size_t n = out.size();
    if (!EndsInHighSurrogateForm(out) || more.size() < 3 || byte(more, 0) != 0xED ||
        (byte(more, 1) & 0xF0) != 0xB0) {
        out.append(more);
        return false;
    }
    const char16_t high =
        static_cast<char16_t>(0xD000 | ((byte(out, n - 2) & 0x3F) << 6) | (byte(out, n - 1) & 0x3F));
    const char16_t low =
        static_cast<char16_t>(0xD000 | ((byte(more, 1) & 0x3F) << 6) | (byte(more, 2) & 0x3F));
    const char16_t pair[2] = {high, low};
    out.resize(n - 3);
    AppendUtf8(out, std::u16string_view(pair, 2));
    out.append(more.substr(3));
    return true;
}

bool HasSurrogateForm(std::string_view bytes) {
    // Utf16ToUtf8 writes a lone surrogate as ED A0..BF xx; no other
    // character it writes has those two bytes.
    if (bytes.empty()) return false;
    const char* end = bytes.data() + bytes.size();
    for (const char* p = bytes.data();
         (p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<std::size_t>(end - p)))) != nullptr;
         ++p)
        if (end - p > 1 && static_cast<unsigned char>(p[1]) >= 0xA0) return true;
    return false;
}

}  // namespace tq
