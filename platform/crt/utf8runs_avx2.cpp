// The UTF-8 check and UTF-16 count of long texts 32 bytes at a time, for
// processors with AVX2 (chosen at run time: the build itself assumes SSE2
// only). The same rules as the 16-byte form in utf8runs.cpp, which takes
// over for the last bytes.
#include "platform/crt/utf8runs.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

#include <cstdint>

#define TQ_AVX2 __attribute__((target("avx2")))

namespace tq::utf8runs {

namespace {

// Bytes of current shifted n places later, the places filled from the end
// of before.
template <int n>
TQ_AVX2 __m256i Earlier(__m256i current, __m256i before) {
    return _mm256_alignr_epi8(current, _mm256_permute2x128_si256(before, current, 0x21), 16 - n);
}

TQ_AVX2 __m256i Bytes(unsigned char b) {
    return _mm256_set1_epi8(static_cast<char>(b));
}

}  // namespace

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

TQ_AVX2 bool Utf16LengthAvx2(const unsigned char* s, std::size_t size, std::size_t& units) {
    const __m256i zero = _mm256_setzero_si256();
    // A lead byte among the last three of a block that wants more bytes than
    // the block has left: subtracting saturated leaves it nonzero.
    const __m256i cutLimits = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, -1, -1, static_cast<char>(0xEF), static_cast<char>(0xDF), static_cast<char>(0xBF));
    const __m256i ones = Bytes(1);
    __m256i before = zero;
    __m256i errors = zero;
    __m256i sums = zero;
    std::size_t count = 0;
    std::size_t i = 0;
    while (size - i >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        if (_mm256_movemask_epi8(v) == 0) {
            errors = _mm256_or_si256(errors, _mm256_subs_epu8(before, cutLimits));
            before = v;
            count += 32;
            i += 32;
            continue;
        }
        const __m256i prev1 = Earlier<1>(v, before);
        const __m256i prev2 = Earlier<2>(v, before);
        const __m256i prev3 = Earlier<3>(v, before);
        // 0x80..0xBF are the signed bytes below -64.
        const __m256i continuation = _mm256_cmpgt_epi8(Bytes(0xC0), v);
        const __m256i wanted = _mm256_or_si256(
            _mm256_or_si256(_mm256_subs_epu8(prev1, Bytes(0xBF)), _mm256_subs_epu8(prev2, Bytes(0xDF))),
            _mm256_subs_epu8(prev3, Bytes(0xEF)));
        const __m256i notWanted = _mm256_cmpeq_epi8(wanted, zero);
        __m256i bad = _mm256_cmpeq_epi8(notWanted, continuation);
        bad = _mm256_or_si256(bad, _mm256_cmpeq_epi8(_mm256_and_si256(v, Bytes(0xFE)), Bytes(0xC0)));
        bad = _mm256_or_si256(bad, _mm256_subs_epu8(v, Bytes(0xF4)));
        bad = _mm256_or_si256(
            bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, Bytes(0xE0)), _mm256_cmpgt_epi8(Bytes(0xA0), v)));
        bad = _mm256_or_si256(
            bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, Bytes(0xED)), _mm256_cmpgt_epi8(v, Bytes(0x9F))));
        bad = _mm256_or_si256(
            bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, Bytes(0xF0)), _mm256_cmpgt_epi8(Bytes(0x90), v)));
        bad = _mm256_or_si256(
            bad, _mm256_and_si256(_mm256_cmpeq_epi8(prev1, Bytes(0xF4)), _mm256_cmpgt_epi8(v, Bytes(0x8F))));
        errors = _mm256_or_si256(errors, bad);
        const __m256i notFourLead = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, Bytes(0xEF)), zero);
        const __m256i perByte =
            _mm256_add_epi8(_mm256_andnot_si256(continuation, ones), _mm256_andnot_si256(notFourLead, ones));
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(perByte, zero));
        before = v;
        i += 32;
    }
    if (!_mm256_testz_si256(errors, errors)) return false;
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    count += static_cast<std::size_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
    // A character begun in the last block and not finished in it is taken
    // again, from its lead byte, by the 16-byte form with the rest.
    BackToLead(s, i, count);
    std::size_t rest = 0;
    if (!Utf16LengthVector(s + i, size - i, rest)) return false;
    units = count + rest;
    return true;
}

}  // namespace tq::utf8runs

#else

namespace tq::utf8runs {

bool HasAvx2() {
    return false;
}

bool Utf16LengthAvx2(const unsigned char* s, std::size_t size, std::size_t& units) {
    return Utf16LengthVector(s, size, units);
}

}  // namespace tq::utf8runs

#endif
