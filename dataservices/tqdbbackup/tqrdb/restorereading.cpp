#include "dataservices/tqdbbackup/tqrdb/restorereading.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "dataservices/tqdbbackup/tqrdb/backupdump.h"
#include "dataservices/tqdbbackup/tqrdb/base64.h"
#include "platform/crt/format.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/dataaccess.h"
#include "platform/dataaccess/streams.h"

namespace tq {

namespace {

// How much of a line a message shows.
constexpr std::size_t kShownUnits = 300;

}  // namespace

std::u16string ShownLine(std::u16string_view text) {
    if (!text.empty() && text.back() == u'\n') text.remove_suffix(1);
    if (text.size() <= kShownUnits) return VisibleText(text);
    std::size_t cut = kShownUnits;
    if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    return VisibleText(text.substr(0, cut)) + u"...";
}

bool ReadBackupLine(TQComException& ex, itqXMLFileReader* reader, BackupLine& line, std::size_t maxChars) {
    line.text.clear();
    line.tooLong = false;
    if (reader->IsEOF()) return false;
    ex.CheckAt(TQ_HERE, reader->ReadLineBounded(line.text, maxChars, line.tooLong));
    const bool read = ex.hr == S_OK;
    ex.hr = S_OK;
    line.number = reader->LineNumber();
    // A stream whose backup failed part-way ends with this line.
    if (IsTagLine(line.text, kFailedBackupTag))
        ex.ThrowHr(
            E_FAIL,
            u"The backup that wrote this file failed before it was complete (line %llu says so): the file "
            u"is not a whole backup",
            static_cast<unsigned long long>(line.number));
    return read;
}

void ReadLineBefore(TQComException& ex, itqXMLFileReader* reader, BackupLine& line,
                    std::u16string_view endTag) {
    if (!ReadBackupLine(ex, reader, line))
        ex.ThrowHr(E_FAIL, u"The backup file ends before %ls: the file is damaged (it ends at line %llu)",
                   endTag, static_cast<unsigned long long>(reader->LineNumber()));
}

bool IsTagOnlyLine(std::u16string_view line, std::u16string_view tag) {
    if (!IsTagLine(line, tag)) return false;
    const std::u16string_view rest = line.substr(tag.size());
    return rest.empty() || rest == u"\n";
}

void RefuseLine(TQComException& ex, std::u16string_view what, const BackupLine& line) {
    ex.ThrowHr(E_FAIL, u"%ls at line %llu: %ls", what, static_cast<unsigned long long>(line.number),
               ShownLine(line.text));
}

std::int32_t ParseDecimal(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                               text[i] == u'\v' || text[i] == u'\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > std::int64_t{1} << 32) value = std::int64_t{1} << 32;  // stays beyond the range
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::u16string RequiredValue(TQComException& ex, const BackupLine& line, std::u16string_view name,
                             std::u16string_view where) {
    std::u16string value;
    if (!GetTagAttribute(line.text, name, value))
        RefuseLine(ex, FormatW(u"Missing %ls specifier in %ls", name, where), line);
    return value;
}

void ReadAttributeHeader(TQComException& ex, const BackupLine& line, bool readAttributeId,
                         AttributeHeader& h) {
    // Every value in one pass over the line; the first one missing, in this
    // order, is refused.
    static constexpr std::u16string_view kNames[] = {u"OID", u"Case", u"DatumLen", u"Name", u"AttributeID"};
    const std::size_t wanted = readAttributeId ? 5 : 4;
    std::u16string values[5];
    bool found[5] = {};
    if (GetTagAttributes(line.text, {kNames, wanted}, {values, wanted}, {found, wanted}) != wanted) {
        for (std::size_t k : {0, 1, 4, 2, 3})
            if (k < wanted && !found[k])
                RefuseLine(ex, FormatW(u"Missing %ls specifier in attribute header", kNames[k]), line);
    }
    h.oid = ParseDecimal(values[0]);
    h.caseId = ParseDecimal(values[1]);
    if (readAttributeId) h.attributeId = ParseDecimal(values[4]);
    h.datumLen = ParseDecimal(values[2]);
    h.name = std::move(values[3]);
    if (h.name.size() > db::kAttributeNameWidth)
        RefuseLine(ex,
                   FormatW(u"Attribute name longer than %ld characters in attribute header",
                           static_cast<long>(db::kAttributeNameWidth)),
                   line);
}

// Nothing as large as a wrong length is allocated: it is refused first.
void CheckPayloadLength(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start,
                        std::int32_t length, std::u16string_view lengthName) {
    if (length < 0) RefuseLine(ex, FormatW(u"Invalid %ls specifier %ld", lengthName, length), start);
    std::uint64_t remaining = 0;
    ex.CheckAt(TQ_HERE, reader->GetRemainingBytes(remaining));
    if (static_cast<std::uint64_t>(length) > remaining)
        RefuseLine(ex, FormatW(u"%ls specifier larger than the rest of the backup file", lengthName), start);
}

namespace {

// A read of the payload that failed.
void CheckPayloadRead(TQComException& ex, HRESULT read, const BackupLine& start,
                      std::u16string_view readFailure) {
    ex.Check(read);
    if (FAILED(ex.hr))
        ex.ThrowAt(TQ_HERE, u"%ls at line %llu: %ls", readFailure,
                   static_cast<unsigned long long>(start.number), ShownLine(start.text));
    ex.hr = S_OK;
}

// Appends a piece read after text; a pair the two reads cut in two is
// joined again.
void AppendReadText(ReadText& text, const ReadText& piece) {
    if (AppendJoiningPairs(text.utf8, piece.utf8))
        text.clean = !HasSurrogateForm(text.utf8);
    else
        text.clean = text.clean && piece.clean;
    text.units += piece.units;
}

}  // namespace

void ReadPayloadEnd(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start,
                    std::u16string_view readFailure, std::u16string_view endTag, PayloadEnd rule) {
    // What follows a payload is short; a line of any other length is not
    // what is looked for and is not kept.
    constexpr std::size_t kEndLineUnits = 64;
    const std::u16string_view failure =
        endTag == u"</Attribute>" ? std::u16string_view(u"Incomplete attribute datum read") : readFailure;
    BackupLine end;
    ReadBackupLine(ex, reader, end, kEndLineUnits);
    if (rule == PayloadEnd::Exact) {
        // The writer ends the payload's line and writes the end tag on the
        // next: anything else means the length is wrong or the file is
        // damaged, and restoring it would store a wrong value.
        if (end.text != u"\n" || !ReadBackupLine(ex, reader, end, kEndLineUnits) ||
            !IsTagOnlyLine(end.text, endTag))
            RefuseLine(ex, failure, start);
        return;
    }
    if (end.text == u"\n") ReadBackupLine(ex, reader, end, kEndLineUnits);
    if (!IsTagLine(end.text, endTag)) RefuseLine(ex, failure, start);
}

namespace {

constexpr std::u16string_view kDatumReadFailure = u"Incomplete datum read";

}  // namespace

ComPtr<Base64PayloadStream> Base64PayloadStream::Create(itqXMLFileReader* reader, std::uint32_t length) {
    return ComPtr<Base64PayloadStream>(new Base64PayloadStream(reader, length));
}

HRESULT Base64PayloadStream::QueryInterface(const IID& iid, void** out) {
    return AnswerInterface(static_cast<ISequentialStream*>(this),
                           iid == IID_IUnknown || iid == IID_ISequentialStream, out);
}

std::uint32_t Base64PayloadStream::Release() {
    return count_.Release([this] { delete this; });
}

HRESULT Base64PayloadStream::Write(const void*, std::uint32_t, std::uint32_t* bytesWritten) {
    if (bytesWritten) *bytesWritten = 0;
    return STG_E_ACCESSDENIED;
}

bool Base64PayloadStream::NextPiece(bool decode) {
    if (read_ >= length_ || truncated_ || FAILED(readFailure_) || (decode && notBase64_)) return false;
    // Whole groups of four, so that only the last piece can hold the fill.
    const std::size_t pieceUnits = std::max<std::size_t>(db::PieceBytes() / 3 * 4, 4);
    const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::size_t>(pieceUnits, length_ - read_));
    const HRESULT hr = reader_->ReadCharsUtf8(want, text_);
    if (FAILED(hr)) {
        readFailure_ = hr;
        return false;
    }
    const auto got = static_cast<std::uint32_t>(text_.units);
    const std::string_view text = text_.utf8;  // Base64 is ASCII: a byte a unit
    const bool last = read_ + got == length_;
    read_ += got;
    if (got < want) {
        truncated_ = true;  // the file ended: that is what is named
        return false;
    }
    // The checks of the whole text, piece by piece: the length a multiple
    // of four, "=" only as the fill of the last group. A draining read goes
    // on past a fault to the end of the text.
    if (!notBase64_ && (last ? !IsCanonicalBase64(text) : (!IsCanonicalBase64(text) || text.back() == '=')))
        notBase64_ = true;
    if (notBase64_) return !decode;
    if (decode) {
        bytes_.clear();
        delivered_ = 0;
        Base64DecodeGroups(text, bytes_);
    }
    return true;
}

HRESULT Base64PayloadStream::Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    if (!buffer) return STG_E_INVALIDPOINTER;
    std::uint32_t total = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (total < byteCount) {
        if (delivered_ == bytes_.size() && !NextPiece(true)) break;
        const std::size_t k = std::min<std::size_t>(byteCount - total, bytes_.size() - delivered_);
        std::memcpy(out + total, bytes_.data() + delivered_, k);
        delivered_ += k;
        total += static_cast<std::uint32_t>(k);
    }
    if (bytesRead) *bytesRead = total;
    if (truncated_ || notBase64_ || FAILED(readFailure_)) return E_FAIL;
    return total == byteCount ? S_OK : S_FALSE;
}

void Base64PayloadStream::Drain() {
    while (NextPiece(false)) {
    }
}

void ReadDatum(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start, std::int32_t datumLen,
               ReadText& datum, PayloadEnd rule) {
    CheckPayloadLength(ex, reader, start, datumLen, u"DatumLen");
    // Read in growing steps, so that a length the file does not hold (from
    // a pipe or a compressed file, whose size is not known ahead) costs only
    // what the file gives before it ends.
    const auto total = static_cast<std::size_t>(datumLen);
    constexpr std::size_t kFirstStep = 65536;
    HRESULT read = S_OK;
    if (total <= kFirstStep) {
        read = reader->ReadCharsUtf8(static_cast<std::uint32_t>(total), datum);
    } else {
        datum.utf8.clear();
        datum.units = 0;
        datum.clean = true;
        ReadText piece;
        while (datum.units < total) {
            const std::size_t step = std::min(total - datum.units, std::max(datum.units, kFirstStep));
            read = reader->ReadCharsUtf8(static_cast<std::uint32_t>(step), piece);
            if (FAILED(read)) break;
            AppendReadText(datum, piece);
            if (piece.units < step) break;
        }
    }
    CheckPayloadRead(ex, read, start, kDatumReadFailure);
    ReadPayloadEnd(ex, reader, start, kDatumReadFailure, u"</Attribute>", rule);
}

void SkipDatum(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start, std::int32_t datumLen,
               PayloadEnd rule) {
    CheckPayloadLength(ex, reader, start, datumLen, u"DatumLen");
    const std::size_t pieceUnits = std::max<std::size_t>(db::PieceBytes(), 2);
    ReadText piece;
    std::uint32_t left = static_cast<std::uint32_t>(datumLen);
    while (left > 0) {
        const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::size_t>(pieceUnits, left));
        CheckPayloadRead(ex, reader->ReadCharsUtf8(want, piece), start, kDatumReadFailure);
        left -= static_cast<std::uint32_t>(piece.units);
        if (piece.units < want) break;  // the file ended: the lines after it are refused
    }
    ReadPayloadEnd(ex, reader, start, kDatumReadFailure, u"</Attribute>", rule);
}

bool DatumChunkReader::Read(std::size_t count) {
    // What the chunks took goes before more is read.
    pending_.erase(0, pendingStart_);
    pendingStart_ = 0;
    const HRESULT hr = reader_->ReadCharsUtf8(static_cast<std::uint32_t>(count), piece_);
    if (FAILED(hr)) {
        readFailure_ = hr;
        return false;
    }
    // A pair the reads cut in two is one character again.
    AppendJoiningPairs(pending_, piece_.utf8);
    pendingUnits_ += piece_.units;
    left_ -= static_cast<std::uint32_t>(piece_.units);
    if (piece_.units < count) {
        truncated_ = true;  // the file ended: the lines after the payload are refused
        return false;
    }
    return true;
}

bool DatumChunkReader::Next() {
    chunk_.clear();
    units_ = 0;
    if (truncated_ || FAILED(readFailure_) || (pendingUnits_ == 0 && left_ == 0)) return false;
    const std::size_t pieceUnits = std::max<std::size_t>(db::PieceBytes(), 2);
    const std::uint64_t size = std::min<std::uint64_t>(chunkUnits_, pendingUnits_ + std::uint64_t{left_});
    // The chunk's units, and one past them while more is to come: a pair
    // whose high half would end the chunk must be seen whole.
    while (pendingUnits_ < size + (left_ > 0 ? 1 : 0))
        if (!Read(static_cast<std::size_t>(std::min<std::uint64_t>(pieceUnits, left_)))) return false;
    const std::string_view pending = std::string_view(pending_).substr(pendingStart_);
    Utf8Prefix cut = Utf8UnitPrefix(pending, static_cast<std::size_t>(size));
    if (cut.units == 0) {
        // A chunk of one unit and a pair next: its high half alone, as the
        // 3-byte form of that unit; the low half is the next chunk's.
        const std::u16string pair = Utf8ToUtf16(pending.substr(0, 4));
        AppendUtf8(chunk_, std::u16string_view(pair).substr(0, 1));
        std::string low;
        AppendUtf8(low, std::u16string_view(pair).substr(1, 1));
        // The low half's 3-byte form takes the place of the pair's last 3 bytes.
        pending_.replace(++pendingStart_, 3, low);
        --pendingUnits_;
        units_ = 1;
        return true;
    }
    chunk_.assign(pending.substr(0, cut.bytes));
    units_ = cut.units;
    pendingStart_ += cut.bytes;
    pendingUnits_ -= cut.units;
    return true;
}

void DatumChunkReader::Drain() {
    chunk_.clear();
    units_ = 0;
    pending_.clear();
    pendingStart_ = 0;
    pendingUnits_ = 0;
    const std::size_t pieceUnits = std::max<std::size_t>(db::PieceBytes(), 2);
    while (left_ > 0 && Read(std::min<std::size_t>(pieceUnits, left_))) {
        pending_.clear();
        pendingUnits_ = 0;
    }
}

void ReadDatumChunks(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start,
                     std::int32_t datumLen, std::uint64_t chunkUnits,
                     const std::function<void(const DatumChunkReader&)>& store) {
    CheckPayloadLength(ex, reader, start, datumLen, u"DatumLen");
    DatumChunkReader chunks(reader, static_cast<std::uint32_t>(datumLen), chunkUnits);
    std::optional<TQComException> stored;
    try {
        while (chunks.Next()) store(chunks);
    } catch (TQComException& e) {
        if (PendingInterrupt()) throw;
        stored = e;
        chunks.Drain();
    }
    CheckPayloadRead(ex, chunks.ReadFailure(), start, kDatumReadFailure);
    ReadPayloadEnd(ex, reader, start, kDatumReadFailure, u"</Attribute>", PayloadEnd::Exact);
    if (stored) throw *stored;
}

}  // namespace tq
