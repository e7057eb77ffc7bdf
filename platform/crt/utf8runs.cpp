#include "platform/crt/utf8runs.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/crt/utf.h"

namespace tq::utf8runs {

namespace {

// Per lead byte: the length of its sequence (0: not a lead byte of
// well-formed UTF-8) and the range its second byte must lie in, which rules
// out overlong forms, surrogates and codes above U+10FFFF.
struct LeadByte {
    unsigned char length, low, high;
};
constexpr std::array<LeadByte, 256> kLeadBytes = [] {
    std::array<LeadByte, 256> t{};
    for (int b = 0; b < 0x80; ++b) t[b] = {1, 0, 0};
    for (int b = 0xC2; b <= 0xDF; ++b) t[b] = {2, 0x80, 0xBF};
    for (int b = 0xE0; b <= 0xEF; ++b) t[b] = {3, 0x80, 0xBF};
    t[0xE0].low = 0xA0;
    t[0xED].high = 0x9F;
    for (int b = 0xF0; b <= 0xF4; ++b) t[b] = {4, 0x80, 0xBF};
    t[0xF0].low = 0x90;
    t[0xF4].high = 0x8F;
    return t;
}();

// Checks and counts from s[i] on, i being the start of a character.
bool Utf16LengthFrom(const unsigned char* s, std::size_t n, std::size_t i, std::size_t count,
                     std::size_t& units) {
    while (i < n) {
        // ASCII eight bytes at a time; where a window holds other bytes, its
        // ASCII start is still taken at once.
        while (i + 8 <= n) {
            std::uint64_t v;
            std::memcpy(&v, s + i, 8);
            const std::uint64_t high = v & 0x8080808080808080ULL;
            if (high == 0) {
                i += 8;
                count += 8;
                continue;
            }
            if constexpr (std::endian::native == std::endian::little) {
                const std::size_t ascii = static_cast<std::size_t>(std::countr_zero(high)) / 8;
                i += ascii;
                count += ascii;
            }
            break;
        }
        if (i >= n) break;
        const unsigned char b = s[i];
        const LeadByte lead = kLeadBytes[b];
        if (lead.length == 1) {
            ++i;
            ++count;
            continue;
        }
        if (lead.length == 0 || n - i < lead.length) return false;
        const unsigned char b1 = s[i + 1];
        if (b1 < lead.low || b1 > lead.high) return false;
        if (lead.length >= 3 && (s[i + 2] & 0xC0) != 0x80) return false;
        if (lead.length == 4 && (s[i + 3] & 0xC0) != 0x80) return false;
        i += lead.length;
        count += lead.length == 4 ? 2 : 1;
    }
    units = count;
    return true;
}

bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// One character of easy text at s[i]: true when it was taken. Inlined so
// that the positions stay in registers.
[[gnu::always_inline]] inline bool EasyStep(const unsigned char* s, std::size_t size, char16_t* out,
                                            std::size_t& i, std::size_t& u, bool stopAfterLf, bool& stop) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        if (b == '\r') return false;
        out[u++] = b;
        ++i;
        if (b == '\n' && stopAfterLf) stop = true;
        return true;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        if (size - i < 2 || !IsContinuation(s[i + 1])) return false;
        out[u++] = static_cast<char16_t>(((b & 0x1F) << 6) | (s[i + 1] & 0x3F));
        i += 2;
        return true;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        if (size - i < 3 || !IsContinuation(s[i + 1]) || !IsContinuation(s[i + 2])) return false;
        const char16_t c =
            static_cast<char16_t>(((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F));
        if (c < 0x800) return false;  // overlong
        out[u++] = c;
        i += 3;
        return true;
    }
    return false;
}

// One character of pass-through text at s[i]: true when it was taken.
[[gnu::always_inline]] inline bool PassStep(const unsigned char* s, std::size_t size, std::size_t room,
                                            std::size_t& i, std::size_t& u) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        if (b == '\r') return false;
        ++i;
        ++u;
        return true;
    }
    const LeadByte lead = kLeadBytes[b];
    if (lead.length == 0 || size - i < lead.length) return false;
    const unsigned char b1 = s[i + 1];
    if (b1 < lead.low || b1 > lead.high) return false;
    if (lead.length >= 3 && !IsContinuation(s[i + 2])) return false;
    if (lead.length == 4) {
        if (!IsContinuation(s[i + 3]) || room - u < 2) return false;
        u += 2;
    } else {
        ++u;
    }
    i += lead.length;
    return true;
}

}  // namespace

Run PassEasyPortable(const unsigned char* s, std::size_t size, std::size_t room) {
    std::size_t i = 0, u = 0;
    while (i < size && u < room) {
        // ASCII eight bytes at a time while none is a CR.
        while (size - i >= 8 && room - u >= 8) {
            std::uint64_t v;
            std::memcpy(&v, s + i, 8);
            const std::uint64_t x = v ^ (0x0101010101010101ULL * '\r');
            const bool hasCr = ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
            if ((v & 0x8080808080808080ULL) != 0 || hasCr) break;
            i += 8;
            u += 8;
        }
        if (i == size || u == room) break;
        if (!PassStep(s, size, room, i, u)) break;
    }
    return {i, u};
}

bool Utf16LengthPortable(const unsigned char* s, std::size_t size, std::size_t& units) {
    return Utf16LengthFrom(s, size, 0, 0, units);
}

Run DecodeEasyPortable(const unsigned char* s, std::size_t size, char16_t* out, std::size_t room,
                       bool stopAfterLf) {
    std::size_t i = 0, u = 0;
    bool stop = false;
    while (i < size && u < room && !stop) {
        // ASCII eight bytes at a time while none is a CR or an LF that ends
        // the run.
        while (size - i >= 8 && room - u >= 8) {
            std::uint64_t v;
            std::memcpy(&v, s + i, 8);
            const auto has = [v](unsigned char c) {
                const std::uint64_t x = v ^ (0x0101010101010101ULL * c);
                return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
            };
            if ((v & 0x8080808080808080ULL) != 0 || has('\r') || (stopAfterLf && has('\n'))) break;
            for (int k = 0; k < 8; ++k) out[u + k] = static_cast<char16_t>((v >> (8 * k)) & 0xFF);
            i += 8;
            u += 8;
        }
        if (i == size || u == room) break;
        if (!EasyStep(s, size, out, i, u, stopAfterLf, stop)) break;
    }
    return {i, u};
}

std::size_t CountUnitPortable(const char16_t* s, std::size_t size, char16_t unit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < size; ++i) count += s[i] == unit;
    return count;
}

#if defined(__SSE2__)

namespace {

// Bytes of a shifted one to n places later, the places filled from the end of
// before (what palignr does, in SSE2).
template <int n>
__m128i Earlier(__m128i current, __m128i before) {
    return _mm_or_si128(_mm_slli_si128(current, n), _mm_srli_si128(before, 16 - n));
}

__m128i Bytes(unsigned char b) {
    return _mm_set1_epi8(static_cast<char>(b));
}

}  // namespace

bool Utf16LengthVector(const unsigned char* s, std::size_t size, std::size_t& units) {
    // Sixteen bytes at a time. A byte must be a continuation byte exactly
    // when one of the three before it is a lead byte whose sequence reaches
    // it; bytes no sequence may hold, and second bytes out of their lead's
    // range (overlong forms, surrogates, codes above U+10FFFF), are errors.
    // The units are the bytes that are not continuation bytes, plus one for
    // each 4-byte lead. Errors gather in one vector, tested once at the end.
    const __m128i zero = _mm_setzero_si128();
    // A lead byte among the last three of a block that wants more bytes than
    // the block has left: subtracting saturated leaves it nonzero.
    const __m128i cutLimits =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                      static_cast<char>(0xDF), static_cast<char>(0xBF));
    const __m128i ones = Bytes(1);
    __m128i before = zero;
    __m128i errors = zero;
    __m128i sums = zero;  // units of the blocks that hold more than ASCII
    std::size_t count = 0;
    std::size_t i = 0;
    while (size - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const int high = _mm_movemask_epi8(v);
        if (high == 0) {
            // Plain ASCII: fine unless the block before ended inside a sequence.
            errors = _mm_or_si128(errors, _mm_subs_epu8(before, cutLimits));
            before = v;
            count += 16;
            i += 16;
            continue;
        }
        const __m128i prev1 = Earlier<1>(v, before);
        const __m128i prev2 = Earlier<2>(v, before);
        const __m128i prev3 = Earlier<3>(v, before);
        // 0x80..0xBF are the signed bytes below -64.
        const __m128i continuation = _mm_cmplt_epi8(v, Bytes(0xC0));
        const __m128i wanted =
            _mm_or_si128(_mm_or_si128(_mm_subs_epu8(prev1, Bytes(0xBF)), _mm_subs_epu8(prev2, Bytes(0xDF))),
                         _mm_subs_epu8(prev3, Bytes(0xEF)));
        const __m128i notWanted = _mm_cmpeq_epi8(wanted, zero);
        // Equal masks mean a continuation byte nothing wants, or a wanted byte
        // that is not one.
        __m128i bad = _mm_cmpeq_epi8(notWanted, continuation);
        // C0, C1 (always overlong) and F5..FF (beyond U+10FFFF, or no UTF-8).
        bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_and_si128(v, Bytes(0xFE)), Bytes(0xC0)));
        bad = _mm_or_si128(bad, _mm_subs_epu8(v, Bytes(0xF4)));
        // Second bytes: E0 needs A0.., ED ..9F, F0 90.., F4 ..8F. Signed
        // comparisons hold for continuation bytes, and any other byte after
        // a lead is already an error.
        bad = _mm_or_si128(bad,
                           _mm_and_si128(_mm_cmpeq_epi8(prev1, Bytes(0xE0)), _mm_cmplt_epi8(v, Bytes(0xA0))));
        bad = _mm_or_si128(bad,
                           _mm_and_si128(_mm_cmpeq_epi8(prev1, Bytes(0xED)), _mm_cmpgt_epi8(v, Bytes(0x9F))));
        bad = _mm_or_si128(bad,
                           _mm_and_si128(_mm_cmpeq_epi8(prev1, Bytes(0xF0)), _mm_cmplt_epi8(v, Bytes(0x90))));
        bad = _mm_or_si128(bad,
                           _mm_and_si128(_mm_cmpeq_epi8(prev1, Bytes(0xF4)), _mm_cmpgt_epi8(v, Bytes(0x8F))));
        errors = _mm_or_si128(errors, bad);
        // 0xF0..0xFF: the saturated subtraction of 0xEF leaves them nonzero.
        // One unit per byte that is not a continuation byte, one more per
        // 4-byte lead, summed across the bytes (plain x86-64 has no popcount
        // instruction).
        const __m128i notFourLead = _mm_cmpeq_epi8(_mm_subs_epu8(v, Bytes(0xEF)), zero);
        const __m128i perByte =
            _mm_add_epi8(_mm_andnot_si128(continuation, ones), _mm_andnot_si128(notFourLead, ones));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(perByte, zero));
        before = v;
        i += 16;
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(errors, zero)) != 0xFFFF) return false;
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    // A character begun in the last block and not finished in it is taken
    // again by the portable loop, from its lead byte.
    BackToLead(s, i, count);
    return Utf16LengthFrom(s, size, i, count, units);
}

std::size_t CutAtLead(const unsigned char* s, std::size_t i) {
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
        const unsigned char b = s[i - back];
        if (IsContinuation(b)) continue;
        return Utf8CharBytes(b) > back ? i - back : i;
    }
    return i;
}

void BackToLead(const unsigned char* s, std::size_t& i, std::size_t& count) {
    const std::size_t lead = CutAtLead(s, i);
    if (lead == i) return;
    count -= s[lead] >= 0xF0 ? 2 : 1;
    i = lead;
}

Run DecodeEasyVector(const unsigned char* s, std::size_t size, char16_t* out, std::size_t room,
                     bool stopAfterLf) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i cr = Bytes('\r');
    const __m128i lf = stopAfterLf ? Bytes('\n') : Bytes('\r');
    std::size_t i = 0, u = 0;
    bool stop = false;
    while (i < size && u < room && !stop) {
        if (size - i >= 16 && room - u >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            // All sixteen units are stored; only those before the first byte
            // that ends the ASCII run count.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + u), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + u + 8), _mm_unpackhi_epi8(v, zero));
            const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(v, _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)))));
            if (ends == 0) {
                i += 16;
                u += 16;
                continue;
            }
            const std::size_t k = static_cast<std::size_t>(std::countr_zero(ends));
            const std::size_t blockEnd = i + 16;
            i += k;
            u += k;
            const unsigned char b = s[i];
            if (b == '\r') break;
            if (b == '\n') {  // stored already
                ++i;
                ++u;
                break;
            }
            // The rest of a block that holds more than ASCII goes one
            // character at a time: in mixed text, the short ASCII runs
            // between other characters would each cost a vector step.
            while (!stop && i < blockEnd && u < room)
                if (!EasyStep(s, size, out, i, u, stopAfterLf, stop)) return {i, u};
            continue;
        }
        if (!EasyStep(s, size, out, i, u, stopAfterLf, stop)) break;
    }
    return {i, u};
}

Run PassEasyVector(const unsigned char* s, std::size_t size, std::size_t room) {
    const __m128i cr = Bytes('\r');
    std::size_t i = 0, u = 0;
    while (i < size && u < room) {
        if (size - i >= 16 && room - u >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            const unsigned ends =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, cr))));
            if (ends == 0) {
                i += 16;
                u += 16;
                continue;
            }
            const std::size_t k = static_cast<std::size_t>(std::countr_zero(ends));
            const std::size_t blockEnd = i + 16;
            i += k;
            u += k;
            // The rest of the block one character at a time, as in
            // DecodeEasyVector.
            while (i < blockEnd && u < room)
                if (!PassStep(s, size, room, i, u)) return {i, u};
            continue;
        }
        if (!PassStep(s, size, room, i, u)) break;
    }
    return {i, u};
}

std::size_t CountUnitVector(const char16_t* s, std::size_t size, char16_t unit) {
    const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    std::size_t i = 0;
    for (; size - i >= 8; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_cmpeq_epi16(v, wanted), ones), zero));
    }
    const std::size_t count = static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                              static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    return count + CountUnitPortable(s + i, size - i, unit);
}

#else

std::size_t CountUnitVector(const char16_t* s, std::size_t size, char16_t unit) {
    return CountUnitPortable(s, size, unit);
}

Run PassEasyVector(const unsigned char* s, std::size_t size, std::size_t room) {
    return PassEasyPortable(s, size, room);
}

bool Utf16LengthVector(const unsigned char* s, std::size_t size, std::size_t& units) {
    return Utf16LengthPortable(s, size, units);
}

Run DecodeEasyVector(const unsigned char* s, std::size_t size, char16_t* out, std::size_t room,
                     bool stopAfterLf) {
    return DecodeEasyPortable(s, size, out, room, stopAfterLf);
}

#endif

}  // namespace tq::utf8runs
