// The fuzzers' mutator (LLVMFuzzerCustomMutator, LLVMFuzzerCustomCrossOver):
// most of its changes keep an input a backup file, so that the reader gets
// past the first length that does not fit and the restore reaches its
// inserts, overflow rows and blobs.
//
// Inputs are plain text or zstd frames; a compressed input is decoded, its
// text changed, and compressed again in frames cut anywhere, mostly with
// their checksums and inside the end mark (the opening frame that announces
// it, the closing one with the text's length and hash); or its frames are
// changed as a damaged copy changes them (swapped, dropped, doubled, cut, a
// byte flipped, a skippable frame put in, the end mark made to fit again). In the text, whole records (start
// tag, payload, end tag) are made, doubled, dropped or moved, payloads replaced by datums and Base64 of the
// lengths the storage rule turns on, numbers set to their edges, lines and
// sections cut, and after most changes every DatumLen and BlobLen is made
// to fit its payload again. A third of the time libFuzzer's own mutations
// run instead, with the dictionary and what it learnt from comparisons.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/backuptext.h"
#include "fuzz/zstdframes.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using namespace tq::fuzz;

// How much decoded text of a compressed input is worked on.
constexpr std::size_t kMostText = 1u << 20;

// libFuzzer's own mutation of part, grown to at most most bytes.
void ByteMutate(std::string& part, std::size_t most) {
    if (part.empty()) part = "<";
    const std::size_t size = part.size();
    part.resize(std::max(most, size));
    part.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(part.data()), size, part.size()));
}

// The line end the file uses.
std::string_view LineEnd(const std::vector<std::string>& lines) {
    return !lines.empty() && lines[0].size() >= 2 && lines[0][lines[0].size() - 2] == '\r' ? "\r\n" : "\n";
}

std::string NewRecord(Random& random, std::string_view end, std::size_t most) {
    if (Below(random, 3) == 0) {
        const std::string text = MakeBase64(random, InterestingLength(random, most * 3 / 4));
        return "<Blob BlobId=\"" + InterestingNumber(random) + "\" InUse=\"" +
               std::to_string(Below(random, 2)) + "\" BlobLen=\"" + std::to_string(text.size()) + "\">" +
               std::string(end) + text + std::string(end) + "</Blob>" + std::string(end);
    }
    const std::string datum = MakeDatum(random, InterestingLength(random, most / 2));
    return "<Attribute OID=\"" + InterestingNumber(random) + "\" Name=\"n" +
           std::to_string(Below(random, 50)) + "\" Case=\"" + std::to_string(Below(random, 3)) +
           "\" AttributeID=\"" + InterestingNumber(random) + "\" DatumLen=\"" + std::to_string(Units(datum)) +
           "\">" + std::string(end) + datum + std::string(end) + "</Attribute>" + std::string(end);
}

// A name for the Name attribute: entities, the width limit, nothing.
std::string NewName(Random& random) {
    switch (Below(random, 5)) {
        case 0:
            return std::string(255, 'N');
        case 1:
            return std::string(256, 'N');
        case 2:
            return "";
        case 3:
            return "a&amp;b&lt;&gt;&quot;&apos;&#10;&#13;&#00;&copy;&";
        default:
            return "GlobalsClass::EFDate";
    }
}

// One change of the text; the lengths are made to fit afterwards unless the
// change was to a number (a length among them).
void MutateText(std::string& text, Random& random, std::size_t most) {
    std::vector<std::string> lines = SplitLines(text);
    const std::vector<Record> records = FindRecords(lines);
    const std::string end(LineEnd(lines));
    const std::size_t room = most > text.size() ? most - text.size() : 0;
    bool fix = true;
    switch (Below(random, 12)) {
        case 0:  // libFuzzer's own change of one line
            if (!lines.empty()) {
                std::string& line = lines[Below(random, lines.size())];
                ByteMutate(line, line.size() + std::min<std::size_t>(room, 64));
            }
            break;
        case 1:  // a new datum
        case 2: {
            std::vector<Record> datums;
            for (const Record& r : records)
                if (!r.blob) datums.push_back(r);
            if (datums.empty()) break;
            const Record& r = datums[Below(random, datums.size())];
            const std::string datum = MakeDatum(random, InterestingLength(random, room / 2));
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r.begin + 1),
                        lines.begin() + static_cast<std::ptrdiff_t>(r.end - 1));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(r.begin + 1), datum + end);
            break;
        }
        case 3: {  // a new blob text, valid or damaged
            std::vector<Record> blobs;
            for (const Record& r : records)
                if (r.blob) blobs.push_back(r);
            if (blobs.empty()) break;
            const Record& r = blobs[Below(random, blobs.size())];
            std::string base64 = MakeBase64(random, InterestingLength(random, room * 3 / 4));
            if (!base64.empty() && Below(random, 3) == 0) {
                static constexpr std::string_view kDamage[] = {"=", "*", "\r", "====", "A", "\xC3\xA9"};
                const std::string_view d = kDamage[Below(random, std::size(kDamage))];
                base64.replace(Below(random, base64.size()), Below(random, 2), d);
            }
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r.begin + 1),
                        lines.begin() + static_cast<std::ptrdiff_t>(r.end - 1));
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(r.begin + 1), base64 + end);
            break;
        }
        case 4: {  // a number at its edge
            static constexpr std::string_view kNames[] = {"OID",      "Case",   "CaseID", "AttributeID",
                                                          "DatumLen", "BlobId", "InUse",  "BlobLen",
                                                          "Version",  "MaxAID"};
            std::vector<std::size_t> tags;
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (IsTag(lines[i], "<")) tags.push_back(i);
            if (tags.empty()) break;
            std::string& line = lines[tags[Below(random, tags.size())]];
            for (int tries = 0; tries < 4; ++tries)
                if (SetAttribute(line, kNames[Below(random, std::size(kNames))], InterestingNumber(random)))
                    break;
            fix = Below(random, 2) == 0;
            break;
        }
        case 5: {  // a record doubled, dropped or moved
            if (records.empty()) break;
            const Record& r = records[Below(random, records.size())];
            const std::vector<std::string> copy(lines.begin() + static_cast<std::ptrdiff_t>(r.begin),
                                                lines.begin() + static_cast<std::ptrdiff_t>(r.end));
            const std::size_t what = Below(random, 3);
            if (what != 0)
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r.begin),
                            lines.begin() + static_cast<std::ptrdiff_t>(r.end));
            if (what != 1) {
                const std::size_t at = Below(random, lines.size() + 1);
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), copy.begin(), copy.end());
            }
            break;
        }
        case 6: {  // a new record
            const std::size_t at = records.empty() ? Below(random, lines.size() + 1)
                                                   : records[Below(random, records.size())].begin;
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), NewRecord(random, end, room));
            break;
        }
        case 7: {  // a line doubled, dropped, or copied elsewhere
            if (lines.empty()) break;
            const std::size_t from = Below(random, lines.size());
            const std::string line = lines[from];
            if (Below(random, 2) == 0) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from));
            if (Below(random, 3) != 0)
                lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(Below(random, lines.size() + 1)),
                             line);
            break;
        }
        case 8: {  // the file cut at a line's end, or a section's tag put in
            if (Below(random, 2) == 0 && !lines.empty()) {
                lines.resize(Below(random, lines.size()) + 1);
                break;
            }
            static constexpr std::string_view kTags[] = {
                "<Attributes>", "</Attributes>", "<Blobs>",     "</Blobs>",    "<Header Version=\"131\"/>",
                "<Cases>",      "</Cases>",      "<Instances>", "</Instances>"};
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(Below(random, lines.size() + 1)),
                         std::string(kTags[Below(random, std::size(kTags))]) + end);
            break;
        }
        case 9: {  // line ends of the other kind, the byte order mark
            std::string joined = JoinLines(lines);
            if (Below(random, 2) == 0) {
                if (joined.rfind("\xEF\xBB\xBF", 0) == 0)
                    joined.erase(0, 3);
                else
                    joined.insert(0, "\xEF\xBB\xBF");
            } else {
                std::string out;
                for (std::size_t i = 0; i < joined.size(); ++i) {
                    if (end == "\n" && joined[i] == '\n') out += '\r';
                    if (end == "\r\n" && joined[i] == '\r' && i + 1 < joined.size() && joined[i + 1] == '\n')
                        continue;
                    out += joined[i];
                }
                joined = out;
            }
            lines = SplitLines(joined);
            break;
        }
        case 10: {  // a name at its edge
            std::vector<std::size_t> tags;
            for (const Record& r : records)
                if (!r.blob) tags.push_back(r.begin);
            if (!tags.empty()) SetAttribute(lines[tags[Below(random, tags.size())]], "Name", NewName(random));
            break;
        }
        default: {  // libFuzzer's own change of the whole text
            std::string joined = JoinLines(lines);
            ByteMutate(joined, std::max(most, joined.size()));
            lines = SplitLines(joined);
            fix = Below(random, 4) != 0;
            break;
        }
    }
    if (fix) FixLengths(lines);
    text = JoinLines(lines);
}

// The text as zstd frames cut anywhere, mostly with their checksums and
// inside the end mark, as the writer writes it.
std::string Compress(std::string_view text, Random& random) {
    std::vector<std::size_t> cuts = {0, text.size()};
    for (std::size_t k = Below(random, 4); k > 0; --k) cuts.push_back(Below(random, text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    const bool checksum = Below(random, 8) != 0;
    std::string out;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i] == cuts[i + 1] && cuts.size() > 2) continue;
        out += CompressFrame(text.substr(cuts[i], cuts[i + 1] - cuts[i]), checksum);
    }
    if (Below(random, 8) == 0)
        out.insert(
            0, SkippableFrame(static_cast<unsigned>(Below(random, 16)), std::string(Below(random, 16), 'x')));
    if (Below(random, 4) != 0) out = OpeningMark() + out + ClosingMark(text);
    return out;
}

// The frames changed as a damaged copy changes them.
std::string MutateFrames(std::vector<std::string> frames, Random& random) {
    if (frames.empty()) return {};
    const std::size_t a = Below(random, frames.size()), b = Below(random, frames.size());
    switch (Below(random, 8)) {
        case 0:
            std::swap(frames[a], frames[b]);
            break;
        case 1:
            frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(a));
            break;
        case 2:
            frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(a), frames[b]);
            break;
        case 3:  // cut at a frame's end
            if (frames.size() > 1) frames.resize(Below(random, frames.size() - 1) + 1);
            break;
        case 4:  // cut inside a frame
            frames[a].resize(Below(random, frames[a].size()));
            frames.resize(a + 1);
            break;
        case 5:  // a byte changed
            if (!frames[a].empty())
                frames[a][Below(random, frames[a].size())] ^= static_cast<char>(1 << Below(random, 8));
            break;
        case 6: {  // an end mark that fits the frames as they are now
            std::string text;
            if (!DecodeFrames(frames, kMostText, text)) break;
            frames.erase(std::remove_if(frames.begin(), frames.end(), IsSkippableFrame), frames.end());
            frames.insert(frames.begin(), OpeningMark());
            frames.push_back(ClosingMark(text));
            break;
        }
        default:
            frames.insert(frames.begin() + static_cast<std::ptrdiff_t>(a),
                          SkippableFrame(static_cast<unsigned>(Below(random, 16)),
                                         std::string(Below(random, 32), '\0')));
            break;
    }
    std::string out;
    for (const std::string& f : frames) out += f;
    return out;
}

std::size_t Give(const std::string& out, std::uint8_t* data, std::size_t size, std::size_t maxSize) {
    if (out.empty() || out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

// The text of an input, decoded when it is compressed; false when it does
// not decode.
bool TextOf(std::string_view bytes, bool& compressed, std::string& text) {
    compressed = StartsWithFrame(bytes);
    if (!compressed) {
        text.assign(bytes);
        return true;
    }
    std::vector<std::string> frames;
    return SplitFrames(bytes, frames) && DecodeFrames(frames, kMostText, text);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    Random random(seed);
    if (size == 0 || Below(random, 3) == 0) return LLVMFuzzerMutate(data, size, maxSize);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool compressed = false;
    std::string text;
    if (!TextOf(bytes, compressed, text)) return LLVMFuzzerMutate(data, size, maxSize);
    if (compressed) {
        switch (Below(random, 4)) {
            case 0: {
                std::vector<std::string> frames;
                SplitFrames(bytes, frames);
                return Give(MutateFrames(std::move(frames), random), data, size, maxSize);
            }
            case 1:
                return Give(text, data, size, maxSize);
            default:
                MutateText(text, random, kMostText);
                return Give(Compress(text, random), data, size, maxSize);
        }
    }
    MutateText(text, random, maxSize);
    return Give(Below(random, 10) == 0 ? Compress(text, random) : text, data, size, maxSize);
}

// Records (or lines) of the second input put into the first.
extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* data1, std::size_t size1,
                                                 const std::uint8_t* data2, std::size_t size2,
                                                 std::uint8_t* out, std::size_t maxOutSize,
                                                 unsigned int seed) {
    Random random(seed);
    bool compressed1 = false, compressed2 = false;
    std::string text1, text2;
    if (!TextOf({reinterpret_cast<const char*>(data1), size1}, compressed1, text1) ||
        !TextOf({reinterpret_cast<const char*>(data2), size2}, compressed2, text2))
        return 0;
    std::vector<std::string> lines1 = SplitLines(text1);
    const std::vector<std::string> lines2 = SplitLines(text2);
    if (lines2.empty()) return 0;
    const std::vector<Record> records = FindRecords(lines2);
    std::size_t begin = Below(random, lines2.size()),
                end = std::min(lines2.size(), begin + 1 + Below(random, 4));
    if (!records.empty() && Below(random, 4) != 0) {
        const Record& first = records[Below(random, records.size())];
        const Record& last = records[std::min(records.size() - 1, Below(random, records.size()))];
        begin = first.begin;
        end = std::max(first.end, last.end);
    }
    const std::size_t at = Below(random, lines1.size() + 1);
    lines1.insert(lines1.begin() + static_cast<std::ptrdiff_t>(at),
                  lines2.begin() + static_cast<std::ptrdiff_t>(begin),
                  lines2.begin() + static_cast<std::ptrdiff_t>(end));
    std::string result = JoinLines(lines1);
    if (compressed1) result = Compress(result, random);
    if (result.empty() || result.size() > maxOutSize) return 0;
    std::memcpy(out, result.data(), result.size());
    return result.size();
}
