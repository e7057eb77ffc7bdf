// The XML writer: XML-like text into a new UTF-8 file.
//
// It knows elements, attributes, text, CDATA and raw text, and keeps no stack
// of element names, only a depth, so the caller names an element again when
// it closes it. With layout on, it starts each element on a new line indented
// by two spaces per level; the backup turns layout off and places its own line
// breaks with raw writes.
//
// Every operation that returns an HRESULT is a COM boundary: a failure inside
// is caught there, its error record left as the thread's error object, and its
// HRESULT returned; nothing is thrown to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace tq {

// {8B027601-2428-11D5-A6BE-00A0244BC6AA}
constexpr IID IID_itqXMLWriter = {
    0x8B027601, 0x2428, 0x11D5, {0xA6, 0xBE, 0x00, 0xA0, 0x24, 0x4B, 0xC6, 0xAA}};
// {8B027602-2428-11D5-A6BE-00A0244BC6AA}
constexpr IID IID_itqXMLFileWriter = {
    0x8B027602, 0x2428, 0x11D5, {0xA6, 0xBE, 0x00, 0xA0, 0x24, 0x4B, 0xC6, 0xAA}};

class itqXMLWriter : public IUnknown {
  public:
    virtual bool GetFormatted() = 0;
    virtual void SetFormatted(bool formatted) = 0;
    // <?xml version="1.0"?> without a line end.
    virtual HRESULT WriteDeclaration() = 0;
    virtual HRESULT WriteAttribute(const char16_t* name, const Variant& value) = 0;
    virtual HRESULT WriteAttribute(const char16_t* name, double value) = 0;
    virtual HRESULT WriteAttribute(const char16_t* name, std::int32_t value) = 0;
    virtual HRESULT WriteAttribute(const char16_t* name, bool value) = 0;
    // The value escaped; an absent value counts as empty.
    virtual HRESULT WriteAttribute(const char16_t* name, const char16_t* value) = 0;
    virtual HRESULT StartElement(const char16_t* name) = 0;
    // Closes the innermost open element under the name given (not compared
    // with the open element's name).
    virtual HRESULT EndElement(const char16_t* name) = 0;
    virtual HRESULT CloseStartTag() = 0;
    virtual HRESULT WriteCData(const char16_t* text) = 0;
    virtual HRESULT WriteText(const char16_t* text) = 0;
    virtual HRESULT WriteElement(const char16_t* name, const Variant& value) = 0;
    virtual HRESULT WriteElement(const char16_t* name, double value) = 0;
    virtual HRESULT WriteElement(const char16_t* name, std::int32_t value) = 0;
    virtual HRESULT WriteElement(const char16_t* name, bool value) = 0;
    virtual HRESULT WriteElement(const char16_t* name, const char16_t* text) = 0;

  protected:
    ~itqXMLWriter() = default;
};

class itqXMLFileWriter : public itqXMLWriter {
  public:
    // Writes count units unchanged. A count of 0 succeeds without a file.
    virtual HRESULT WriteRaw(const char16_t* text, std::uint32_t count) = 0;
    // Writes text that is already UTF-8 unchanged, as WriteRaw writes the
    // units it was made from; the bytes must be such that Utf8Utf16Length
    // accepts them (well-formed, no surrogate forms).
    virtual HRESULT WriteRawUtf8(const char* text, std::size_t count) = 0;
    // Deletes any file at path and creates it anew; with kXmlWriteWhenComplete
    // in flags, the file takes the place of path only at Commit.
    virtual HRESULT Open(const char16_t* path, std::uint32_t flags) = 0;
    // Closes the file if one is open. Fails, after closing, when the text that
    // was still buffered cannot be written.
    virtual HRESULT Close() = 0;
    // Writes out everything buffered and waits until it is on the disk: call
    // it before relying on the file (before renaming it over another).
    virtual HRESULT Flush() = 0;
    // Writes out everything, puts it on disk and, for a file opened with
    // kXmlWriteWhenComplete, puts it in place of the path given to Open; the
    // file is closed. Fails, leaving the path as it was, when a write failed
    // or SIGINT, SIGTERM or SIGHUP came while the file was written.
    virtual HRESULT Commit() = 0;
    // Ends a stream that is not whole (a job that failed) so that no reader
    // takes it for whole: lastLine, when given, is written at the start of a
    // line of its own, and a compressed stream gets no end mark; the file is
    // closed. A file opened with kXmlWriteWhenComplete is discarded. Fails
    // when the stream could not be written out.
    virtual HRESULT Abandon(const char16_t* lastLine) = 0;
    // With kXmlWriteDigest, once Commit has succeeded: the SHA-256 of the
    // bytes written (as stored: compressed for a compressed file), in
    // lowercase hex. Empty otherwise.
    virtual std::string Digest() = 0;

  protected:
    ~itqXMLFileWriter() = default;
};

// Open flag: the file is written without a name (or under a short temporary
// one) and replaces the path only when Commit is called; a writer released
// before that leaves the path untouched and nothing beside it. While such a
// file is open, SIGINT, SIGTERM and SIGHUP make the next write fail.
constexpr std::uint32_t kXmlWriteWhenComplete = 1;
// Open flag: the bytes are zstd-compressed (one frame with its checksum).
constexpr std::uint32_t kXmlWriteCompressed = 2;
// Open flag: the text goes to standard output; the path only names it in
// messages. SIGINT, SIGTERM and SIGHUP make the next write fail, and a
// reader that went away (EPIPE) fails the write with a message. Released
// before Commit, the stream is ended as Abandon ends it.
constexpr std::uint32_t kXmlWriteStandardOutput = 4;
// Open flag: the SHA-256 of the bytes written is computed on the way
// (Digest); with kXmlWriteWhenComplete, Commit puts the checksum file
// "<path>.sha256" beside the file (platform/crt/checksumfile.h).
constexpr std::uint32_t kXmlWriteDigest = 8;

// The escaped form of text for attribute values and character data: NUL,
// LF, CR, the double quote, "&", the apostrophe, "<" and ">" as entities.
// The same for UTF-8 text: the escaped characters are all ASCII, so the
// result is the UTF-8 form of the units' result.
void AppendXmlEscaped(std::u16string& out, std::u16string_view text);
void AppendXmlEscaped(std::string& out, std::string_view text);

// A double as "%.16g" writes it in the C locale, whatever the current locale.
std::u16string FormatXmlDouble(double value);

// Decimal text of a 32-bit integer.
std::u16string FormatXmlInt(std::int32_t value);

// Makes a writer without a file and queries it for iid (the caller gets the
// only reference); Open gives it its file.
HRESULT CreateUnopenedXMLFileWriter(const IID& iid, void** out);

// Creates a writer on path (flags: 0) and hands the caller its only
// reference. An absent out is refused with E_POINTER.
HRESULT CreateXMLFileWriter(const char16_t* path, std::uint32_t flags, itqXMLFileWriter** out);

}  // namespace tq
