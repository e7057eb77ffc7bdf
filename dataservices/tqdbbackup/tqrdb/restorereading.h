// Reading the elements of a backup file during a restore or a verify: lines
// with their numbers, numbers, attribute start tags and the payloads that
// follow them, with every bound checked against what the file can still
// hold; and the sink that the rows read are handed to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/tqcomexception.h"
#include "globalinclude/tqxmlutils/tqxmlreader.h"

namespace tq {

// Process-wide values of a restore, set from the backup file's header.
extern std::int32_t MaxAID;
extern bool RenumberAttributeIDs;

// Tag lines longer than this are not kept whole: a header or a start tag that
// long is refused, any other such line is skipped.
constexpr std::size_t kMaxTagLine = 65536;

// One line of a backup file as read: its text (with its LF), the number of
// the line in the file, and whether it was longer than the text kept.
struct BackupLine {
    std::u16string text;
    std::uint64_t number = 0;
    bool tooLong = false;
};

// Reads the next line, keeping at most maxChars units of it. False when the
// file has ended (nothing was read).
bool ReadBackupLine(TQComException& ex, itqXMLFileReader* reader, BackupLine& line,
                    std::size_t maxChars = kMaxTagLine);

// Reads the next line of an element that ends with endTag; a file that ends
// first is refused as damaged.
void ReadLineBefore(TQComException& ex, itqXMLFileReader* reader, BackupLine& line,
                    std::u16string_view endTag);

// True when the line is the tag and nothing else (its LF aside): an end tag
// or a section tag as the writer writes it. ASCII case is ignored.
bool IsTagOnlyLine(std::u16string_view line, std::u16string_view tag);

// A line of the file as a message shows it: without its LF, control
// characters shown visibly (a damaged line may hold a NUL or an escape
// sequence), cut after a few hundred units (never inside a pair).
std::u16string ShownLine(std::u16string_view text);

// Refuses a damaged file: E_FAIL with "<what> at line <number>: <line>", the
// line shown as ShownLine shows it.
[[noreturn]] void RefuseLine(TQComException& ex, std::u16string_view what, const BackupLine& line);

// A decimal integer as the restore reads numbers: leading blanks skipped, an
// optional sign, digits up to the first other character; no digits give 0;
// values beyond the 32-bit range stop at its ends.
std::int32_t ParseDecimal(std::u16string_view text);

// The value of an attribute of a tag line; a missing one is refused with
// "Missing <name> specifier in <where> at line <number>: <line>".
std::u16string RequiredValue(TQComException& ex, const BackupLine& line, std::u16string_view name,
                             std::u16string_view where);
inline std::int32_t RequiredNumber(TQComException& ex, const BackupLine& line, std::u16string_view name,
                                   std::u16string_view where) {
    return ParseDecimal(RequiredValue(ex, line, name, where));
}

struct AttributeHeader {
    std::int32_t oid = 0;
    std::int32_t caseId = 0;
    std::int32_t attributeId = 0;
    std::int32_t datumLen = 0;
    std::u16string name;
};

// Reads OID, Case, AttributeID (unless readAttributeId is false), DatumLen and
// Name from an attribute start tag, refusing the first one missing, and a
// name longer than the attribute row holds.
void ReadAttributeHeader(TQComException& ex, const BackupLine& line, bool readAttributeId,
                         AttributeHeader& h);

// How the lines after a payload are checked.
enum class PayloadEnd {
    // As the writer writes them: the payload's own line end, then a line that
    // is the end tag and nothing else.
    Exact,
    // The older generation's rule: an empty line may come first, and the line
    // then must begin with the end tag.
    Lenient,
};

// Refuses a payload length that cannot be right: negative, or more units
// than the file has bytes left (every unit takes at least one byte).
void CheckPayloadLength(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start,
                        std::int32_t length, std::u16string_view lengthName);

// The lines after a payload, up to its end tag; readFailure names a payload
// that is not followed by them.
void ReadPayloadEnd(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start,
                    std::u16string_view readFailure, std::u16string_view endTag, PayloadEnd rule);

// The Base64 text of a blob read from the file a piece at a time (a piece of
// db::PieceBytes() characters at most) and handed out decoded: a stream of
// at most MaxBytes() bytes, the exact count known only at its end (the "="
// fill comes last). A fault of the text (the file ends or fails within it,
// a character that a backup does not write) ends the stream with E_FAIL and
// is kept for the caller to name; Drain reads what is left of the text.
class Base64PayloadStream final : public ISequentialStream {
  public:
    static ComPtr<Base64PayloadStream> Create(itqXMLFileReader* reader, std::uint32_t length);

    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;
    HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) override;

    std::uint64_t MaxBytes() const { return length_ / 4 * 3; }
    // Reads the rest of the text (checking it, not decoding it).
    void Drain();
    bool Truncated() const { return truncated_; }
    bool NotBase64() const { return notBase64_; }
    HRESULT ReadFailure() const { return readFailure_; }

  private:
    Base64PayloadStream(itqXMLFileReader* reader, std::uint32_t length) : reader_(reader), length_(length) {}
    ~Base64PayloadStream() = default;
    // Reads and checks the next piece of text; decodes it into bytes_ when
    // decode is set. False when nothing more comes (the end or a fault).
    bool NextPiece(bool decode);

    RefCount count_;
    itqXMLFileReader* reader_;
    std::uint32_t length_;
    std::uint32_t read_ = 0;  // units of text read
    ReadText text_;
    std::vector<unsigned char> bytes_;
    std::size_t delivered_ = 0;  // of bytes_
    bool truncated_ = false;
    bool notBase64_ = false;
    HRESULT readFailure_ = S_OK;
};

// Reads the payload of an attribute datum: datumLen units (refused when
// negative or larger than the rest of the file), then the lines up to the
// end tag. A datum the file does not hold whole (it ends first) is what
// was read, and is refused by the lines that must follow it.
void ReadDatum(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start, std::int32_t datumLen,
               ReadText& datum, PayloadEnd rule);

// The payload of a long datum read a chunk at a time, so that neither the
// datum nor more than one chunk of it is ever held: chunks of chunkUnits
// units (the last one shorter), one unit shorter where a chunk would end
// inside a surrogate pair, as DatumChunks cuts them (chunks of one unit hold
// a half each); each is read from the file a piece at a time (db::PieceBytes()
// units) as UTF-8 and handed out as Utf16ToUtf8 makes its units. A fault of
// the file (it ends or fails within the payload) ends the chunks and is kept
// for the caller to name; the caller then reads the lines after the payload
// as for a whole read.
class DatumChunkReader {
  public:
    DatumChunkReader(itqXMLFileReader* reader, std::uint32_t units, std::uint64_t chunkUnits)
        : reader_(reader), left_(units), chunkUnits_(chunkUnits) {}
    // Reads the next chunk; false when the payload is all read (or a fault
    // ended it), with no chunk.
    bool Next();
    // The chunk read last, as UTF-8 (a lone surrogate in its 3-byte form),
    // and its length in UTF-16 units.
    std::string_view Utf8() const { return chunk_; }
    std::size_t Units() const { return units_; }
    // Reads the rest of the payload without keeping it.
    void Drain();
    bool Truncated() const { return truncated_; }
    HRESULT ReadFailure() const { return readFailure_; }

  private:
    // Reads count more units of the payload after what is pending; false at
    // a fault.
    bool Read(std::size_t count);

    itqXMLFileReader* reader_;
    std::uint32_t left_;  // units of the payload not read from the file yet
    std::uint64_t chunkUnits_;
    std::string chunk_;
    std::size_t units_ = 0;
    ReadText piece_;
    std::string pending_;  // read but not in a chunk yet, from pendingStart_ on
    std::size_t pendingStart_ = 0;
    std::size_t pendingUnits_ = 0;
    bool truncated_ = false;
    HRESULT readFailure_ = S_OK;
};

// ReadDatum for a datum read a chunk at a time: each chunk goes to store as
// it is read. The checks and messages of ReadDatum, in its order: a fault of
// the file first (the rest of the payload is read when store fails), then a
// failure of store. A stop asked for is raised at once.
void ReadDatumChunks(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start,
                     std::int32_t datumLen, std::uint64_t chunkUnits,
                     const std::function<void(const DatumChunkReader&)>& store);

// ReadDatum for a reader that does not keep the text: the payload is read
// a piece at a time and dropped, with the same checks and messages.
void SkipDatum(TQComException& ex, itqXMLFileReader* reader, const BackupLine& start, std::int32_t datumLen,
               PayloadEnd rule);

// Where the rows read from a backup file go: the inserts of a restore, or
// the counts of a verify. Every method raises TQComException on failure.
class RestoreSink {
  public:
    virtual ~RestoreSink() = default;
    // The attribute rows of a section (or of a whole legacy file) begin and
    // end; with batches, the inserts are renewed now and then.
    virtual void BeginAttributes(bool batches) = 0;
    virtual void EndAttributes() = 0;
    // One attribute, stored by the datum storage rule; line names it in
    // messages.
    virtual void StoreDatum(std::int32_t oid, std::u16string_view name, std::int32_t caseId,
                            std::int32_t attributeId, Utf8Text datum, std::u16string_view line) = 0;
    // One attribute row whose text is stored in the row as it is.
    virtual void InsertAttribute(std::int32_t oid, std::u16string_view name, std::int32_t caseId,
                                 std::int32_t attributeId, Utf8Text text) = 0;
    // Whether the sink takes a datum longer than an attribute row holds
    // without its text (a count): the reader then reads it a piece at a
    // time, drops it, and calls LongDatumRead in place of StoreDatum.
    virtual bool CountsLongDatums() const { return false; }
    virtual void LongDatumRead(std::int32_t /*attributeId*/) {}
    // Whether the sink stores a datum longer than a piece a chunk at a time
    // as it is read (StoreDatumChunk for each chunk, then
    // StoreDatumReference), so that it is never held whole; chunkUnits is
    // then the size of its chunks.
    virtual bool StoresDatumChunks(std::uint64_t& /*chunkUnits*/) const { return false; }
    // One chunk of a long datum: an overflow row.
    virtual void StoreDatumChunk(const DatumChunkReader& /*chunk*/) {}
    // The attribute row of the long datum whose chunks were stored since
    // the last one: the reference text that names them.
    virtual void StoreDatumReference(std::int32_t /*oid*/, std::u16string_view /*name*/,
                                     std::int32_t /*caseId*/, std::int32_t /*attributeId*/,
                                     std::u16string_view /*line*/) {}
    virtual void BeginBlobs() = 0;
    virtual void EndBlobs() = 0;
    // One blob: its bytes, decoded from the file as they are read (at most
    // maxBytes; a fault of the file ends the stream with a failure).
    virtual void StoreBlob(std::int32_t blobId, std::int16_t inUse, ISequentialStream* bytes,
                           std::uint64_t maxBytes) = 0;
};

}  // namespace tq
