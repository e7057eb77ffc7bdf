// The backup-file reader: a UTF-8 text file handed out as UTF-16 units, a
// whole line, a bounded piece of a line or an exact number of units at a time
// (CR LF delivered as LF, a byte order mark dropped), and the helpers that
// recognise a tag line and take attribute values out of it.
//
// Restore does not parse XML: it recognises an element by the first
// characters of a line, takes the values it needs out of that line, and reads
// a payload by the exact count of units its start tag announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/unknown.h"
#include "platform/crt/textfile.h"
#include "platform/crt/utf.h"
#include "platform/ui/progress.h"

namespace tq {

// {8B027603-2428-11D5-A6BE-00A0244BC6AA}
constexpr IID IID_itqXMLFileReader = {
    0x8B027603, 0x2428, 0x11D5, {0xA6, 0xBE, 0x00, 0xA0, 0x24, 0x4B, 0xC6, 0xAA}};

// Units read by ReadCharsUtf8, as UTF-8: the file's own bytes where they are
// well-formed, else what Utf16ToUtf8 makes of the units ReadChars gives for
// them (an unpaired surrogate in its 3-byte form; clean is then false).
struct ReadText {
    std::string utf8;
    std::size_t units = 0;
    bool clean = true;
    Utf8Text View() const { return {utf8, units, clean}; }
};

class itqXMLFileReader : public IUnknown {
  public:
    virtual HRESULT Open(const char16_t* path) = 0;
    virtual HRESULT Close() = 0;
    // True when no file is open, or a read has met the end of the file, or a
    // read has failed. Still false right after the last line has been read
    // with its LF; the next read sets it.
    virtual bool IsEOF() = 0;
    // Reads count units whatever lines they span, without terminating them:
    // S_OK when all were read, S_FALSE when fewer (countRead tells how many).
    virtual HRESULT ReadChars(char16_t* buffer, std::uint32_t count, std::uint32_t* countRead) = 0;
    // ReadChars for a caller that takes UTF-8: the same units, as ReadText
    // holds them. Lines, end of file and progress as ReadChars.
    virtual HRESULT ReadCharsUtf8(std::uint32_t count, ReadText& text) = 0;
    // The next line with its LF (the last line may have none): S_OK, or
    // S_FALSE and an empty line when nothing was read. The line's capacity is
    // kept from call to call.
    virtual HRESULT ReadLine(std::u16string& line) = 0;
    // Reads into buffer until an LF has been stored, capacity - 1 units have
    // been stored or the file ends, and terminates the text: S_OK when it
    // ends with LF, S_FALSE when it does not or nothing could be read (the
    // buffer is then left as it was).
    virtual HRESULT ReadLineChunk(char16_t* buffer, std::uint32_t capacity) = 0;
    // The bytes of the file not read yet: never fewer than the units still
    // to come, so a count announced by the file can be checked before
    // anything is allocated for it.
    virtual HRESULT GetRemainingBytes(std::uint64_t& bytes) = 0;
    // ReadLine that keeps at most maxChars units of the line (its LF counted):
    // a longer line is read on to its end without being kept, and tooLong is
    // set; line then holds its first maxChars units.
    virtual HRESULT ReadLineBounded(std::u16string& line, std::size_t maxChars, bool& tooLong) = 0;
    // The number of the line in the file (1 for the first) on which the text
    // delivered last by ReadLine or ReadLineBounded began; lines are counted
    // by their LF, whichever operation delivered it.
    virtual std::uint64_t LineNumber() = 0;
    // The number of the line that the next unit delivered belongs to.
    virtual std::uint64_t NextLineNumber() = 0;
    // True when the file is zstd-compressed (known by its first bytes).
    virtual bool IsCompressed() = 0;
    // The file's size as stored, when it has one (a pipe has none).
    virtual bool GetFileSize(std::uint64_t& bytes) = 0;
    // Bytes taken from the file so far, as stored.
    virtual std::uint64_t BytesRead() = 0;
    // For a compressed file: true when it begins with the end mark that
    // proves its frames whole and in order (zstdendmark.h); frames met that
    // carry no checksum of their content.
    virtual bool IsEndMarked() = 0;
    virtual std::uint64_t FramesWithoutChecksum() = 0;
    // Computes the SHA-256 of the file's bytes (as stored) while it is read;
    // only right after it was opened, before anything is read.
    virtual HRESULT StartDigest() = 0;
    // Reads whatever is left of the file without handing it out; fails as a
    // read would (damaged compressed data, a missing end mark).
    virtual HRESULT ReadToEnd() = 0;
    // After ReadToEnd: the SHA-256 of the file's bytes in lowercase hex;
    // empty without StartDigest.
    virtual std::string Digest() = 0;

  protected:
    ~itqXMLFileReader() = default;
};

class TQXMLFileReader final : public ISequentialStream, public itqXMLFileReader {
  public:
    // Makes a reader without a file and queries it for iid.
    static HRESULT CreateInstance(const IID& iid, void** out);

    // itqXMLFileReader gives the second interface, ISequentialStream the
    // first; any other, IUnknown included, none.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    HRESULT Open(const char16_t* path) override;
    HRESULT Close() override;
    bool IsEOF() override;
    HRESULT ReadChars(char16_t* buffer, std::uint32_t count, std::uint32_t* countRead) override;
    HRESULT ReadCharsUtf8(std::uint32_t count, ReadText& text) override;
    HRESULT ReadLine(std::u16string& line) override;
    HRESULT ReadLineChunk(char16_t* buffer, std::uint32_t capacity) override;
    HRESULT GetRemainingBytes(std::uint64_t& bytes) override;
    HRESULT ReadLineBounded(std::u16string& line, std::size_t maxChars, bool& tooLong) override;
    std::uint64_t LineNumber() override { return lineStart_; }
    std::uint64_t NextLineNumber() override { return linesEnded_ + 1; }
    bool IsCompressed() override { return file_.Compressed(); }
    bool GetFileSize(std::uint64_t& bytes) override {
        bytes = file_.Size();
        return file_.SizeKnown();
    }
    std::uint64_t BytesRead() override { return file_.BytesRead(); }
    bool IsEndMarked() override { return file_.EndMarked(); }
    std::uint64_t FramesWithoutChecksum() override { return file_.FramesWithoutChecksum(); }
    HRESULT StartDigest() override;
    HRESULT ReadToEnd() override;
    std::string Digest() override { return file_.Digest(); }

    // Reads standard input (a pipe) instead of a file; name stands for it in
    // messages.
    HRESULT OpenStandardInput(const char16_t* name);

    // The delivered text as bytes, two per unit (whole units only, so an odd
    // count always gives S_FALSE).
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;
    // Always STG_E_ACCESSDENIED.
    HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) override;

  private:
    TQXMLFileReader() = default;
    ~TQXMLFileReader() = default;

    // Reads on to the end of the current line without keeping it; true when
    // anything was read.
    bool SkipRestOfLine();
    // After a read: the failure, with its message, when the file could not
    // be read or its compressed data decoded (a read that failed meets the
    // end early, and must not pass for the end of the file); else ok.
    HRESULT CheckRead(const char16_t* operation, HRESULT ok);
    void Opened();  // progress over the file just opened
    // Reports the bytes read so far to the progress sink, if there is one.
    void Progressed() {
        if (progress_ && file_.BytesRead() != reported_) progress_->Update(reported_ = file_.BytesRead());
    }

    static constexpr std::size_t kChunkUnits = 4096;

    // Counts the LFs among units just delivered.
    void CountLines(const char16_t* units, std::size_t n);

    RefCount count_;
    Utf8TextReader file_;
    std::u16string path_;           // as the caller named it, for messages
    std::uint64_t linesEnded_ = 0;  // LFs delivered so far
    std::uint64_t lineStart_ = 0;   // see LineNumber
    // How far a restore (or a check) that reads the file is: bytes of the file.
    std::optional<ui::ProgressScope> progress_;
    std::uint64_t reported_ = 0;
    char16_t chunk_[kChunkUnits];
    std::u16string rest_;  // ReadCharsUtf8's units that are not well-formed UTF-8
};

// Mode flag: read standard input; path only names it in messages.
constexpr std::uint32_t kXmlReadStandardInput = 1;

// Creates a reader on path (mode: 0, or kXmlReadStandardInput) and hands the
// caller its only reference.
HRESULT CreateXMLFileReader(const char16_t* path, std::uint32_t mode, itqXMLFileReader** out);

// True when line begins with tag, ignoring the case of ASCII letters. Nothing
// before the tag is skipped.
bool IsTagLine(std::u16string_view line, std::u16string_view tag);

// Finds the attribute name (ASCII case ignored) in a tag line and gives its
// value with the writer's entities decoded. The name is the run of characters
// between the last blank, TAB or LF and the "="; the value runs from the
// character after the "=" (its delimiter) to the next such delimiter. An "="
// at the end of the line, or a value whose closing delimiter is missing,
// counts as missing: the scan never runs past the line.
bool GetTagAttribute(std::u16string_view line, std::u16string_view name, std::u16string& value);

// GetTagAttribute for several names in one pass over the line: found[k] and
// values[k] as GetTagAttribute(line, names[k], values[k]) gives them (the
// value of a name not found is left as it was). Returns how many were found.
std::size_t GetTagAttributes(std::u16string_view line, std::span<const std::u16string_view> names,
                             std::span<std::u16string> values, std::span<bool> found);

// Given text[position] == '&': the character of the entity that starts there
// ("&lt;", "&gt;", "&amp;", "&apos;", "&quot;", "&#10;", "&#13;", and "&#00;"
// which stands for an apostrophe), with position moved onto its ";"; none,
// and position unchanged, for anything else.
std::optional<char16_t> DecodeEntity(std::u16string_view text, std::size_t& position);

}  // namespace tq
