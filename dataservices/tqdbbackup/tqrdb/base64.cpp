/*
 * Encodes blobs as Base64 text for the backup and decodes that text on restore. Encoding writes
 * straight into the grown tail of the output string. Decoding and the canonical check share one
 * value table, built once at static initialization from the same alphabet, so both directions
 * agree on every character.
 */
#include "dataservices/tqdbbackup/tqrdb/base64.h"

namespace tq {

const char16_t kBase64Alphabet[65] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Base64Append(const unsigned char* b, std::size_t n, std::string& out) {
    const std::size_t start = out.size();
    // Reserves room for every group, fill included. For example, n = 4 grows out by (4+2)/3*4 = 8
    // characters.
    out.resize(start + (n + 2) / 3 * 4);
    char* o = out.data() + start;
    auto at = [](int k) { return static_cast<char>(kBase64Alphabet[k]); };
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        o[0] = at(b[i] >> 2);
        o[1] = at(((b[i] & 3) << 4) | (b[i + 1] >> 4));
        o[2] = at(((b[i + 1] & 15) << 2) | (b[i + 2] >> 6));
        o[3] = at(b[i + 2] & 63);
        o += 4;
    }
    // One or two bytes remain, and a missing byte counts as zero. One byte gives two characters
    // and "==", and two bytes give three characters and one "=".
    const std::size_t left = n - i;
    if (left == 0) return;
    const unsigned char b0 = b[i];
    const unsigned char b1 = left > 1 ? b[i + 1] : 0;
    o[0] = at(b0 >> 2);
    o[1] = at(((b0 & 3) << 4) | (b1 >> 4));
    o[2] = left > 1 ? at((b1 & 15) << 2) : '=';
    o[3] = '=';
}

namespace {
struct DecodeTable {
    unsigned char v[256];
    DecodeTable() {
        // Every entry starts as 254 before the alphabet overwrites its 64. The upper half is
        // filled last because it copies the finished lower half.
        for (int c = 0; c < 128; ++c) v[c] = 254;
        for (int k = 0; k < 64; ++k) v[kBase64Alphabet[k]] = static_cast<unsigned char>(k);
        v[static_cast<int>('=')] = 255;
        for (int c = 128; c < 256; ++c) v[c] = v[c - 128];
    }
};
const DecodeTable kTable;
}  // namespace

unsigned char Base64Value(unsigned char c) {
    return kTable.v[c];
}

void Base64DecodeGroups(std::string_view text, std::vector<unsigned char>& out) {
    const std::size_t groups = text.size() / 4;
    out.reserve(out.size() + groups * 3);
    for (std::size_t g = 0; g < groups; ++g) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + g * 4;
        unsigned a = Base64Value(p[0]), b = Base64Value(p[1]), c = Base64Value(p[2]), d = Base64Value(p[3]);
        int count = 3;
        // Fill zeroes its slot so it adds no bits. For example, "QQ==" gives a = 16, b = 16, c and
        // d zero, count 1, and the single byte 0x41.
        if (d == 255) {
            count = 2;
            d = 0;
            if (c == 255) {
                count = 1;
                c = 0;
            }
        }
        const unsigned char byte1 = static_cast<unsigned char>(((a & 63) << 2) | ((b >> 4) & 3));
        const unsigned char byte2 = static_cast<unsigned char>(((b << 4) & 0xFF) | ((c >> 2) & 15));
        const unsigned char byte3 = static_cast<unsigned char>((d & 63) | ((c & 3) << 6));
        out.push_back(byte1);
        if (count > 1) out.push_back(byte2);
        if (count > 2) out.push_back(byte3);
    }
}

bool IsCanonicalBase64(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char v = kTable.v[c];
        if (c >= 128 || v == 254) return false;
        // "=" passes only in the last two places, and in the second-to-last only when the last is
        // "=" too, so "QQ=A" is refused.
        if (v == 255 && !(i >= n - 2 && (i == n - 1 || text[n - 1] == '='))) return false;
    }
    return true;
}

}  // namespace tq
