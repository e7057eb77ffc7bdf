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
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/tqcomexception.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/textfile.h"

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

  protected:
    ~itqXMLFileWriter() = default;
};

// Open flag: the file is written without a name (or under a short temporary
// one) and replaces the path only when Commit is called; a writer released
// before that leaves the path untouched and nothing beside it. While such a
// file is open, SIGINT, SIGTERM and SIGHUP make the next write fail.
constexpr std::uint32_t kXmlWriteWhenComplete = 1;

// The escaped form of text for attribute values and character data: NUL,
// LF, CR, the double quote, "&", the apostrophe, "<" and ">" as entities.
void AppendXmlEscaped(std::u16string& out, std::u16string_view text);
// The same for UTF-8 text: the escaped characters are all ASCII, so the
// result is the UTF-8 form of AppendXmlEscaped's.
void AppendXmlEscapedUtf8(std::string& out, std::string_view text);

// A double as "%.16g" writes it in the C locale, whatever the current locale.
std::u16string FormatXmlDouble(double value);

// Decimal text of a 32-bit integer.
std::u16string FormatXmlInt(std::int32_t value);

// The writing logic, over a concrete class T that supplies WriteRaw.
template <class T, class I>
class TQXMLWriterImpl : public I {
  public:
    bool GetFormatted() override { return formatted_; }
    void SetFormatted(bool formatted) override { formatted_ = formatted; }

    HRESULT WriteDeclaration() override {
        TQComException ex(u"TQXMLWriterImpl::WriteDeclaration", 0);
        return RunComMethod(ex, TQ_HERE, [&] { Put(ex, u"<?xml version=\"1.0\"?>"); });
    }

    HRESULT WriteAttribute(const char16_t* name, const Variant& value) override {
        TQComException ex(u"TQXMLWriterImpl::WriteAttribute", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            std::u16string text;
            if (!TypedText(value, text)) ex.ThrowHr(E_FAIL, u"Could not convert attribute value to a string");
            Attribute(ex, name, text);
        });
    }
    HRESULT WriteAttribute(const char16_t* name, double value) override {
        return PlainAttribute(name, FormatXmlDouble(value));
    }
    HRESULT WriteAttribute(const char16_t* name, std::int32_t value) override {
        return PlainAttribute(name, FormatXmlInt(value));
    }
    HRESULT WriteAttribute(const char16_t* name, bool value) override {
        return PlainAttribute(name, value ? u"1" : u"0");
    }
    HRESULT WriteAttribute(const char16_t* name, const char16_t* value) override {
        TQComException ex(u"TQXMLWriterImpl::WriteAttribute", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            std::u16string text;
            if (value) AppendXmlEscaped(text, value);
            Attribute(ex, name, text);
        });
    }

    HRESULT StartElement(const char16_t* name) override {
        TQComException ex(u"TQXMLWriterImpl::StartElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            std::u16string& s = scratch_;
            s.clear();
            if (inStartTag_) s += u'>';
            inStartTag_ = false;
            AppendLineBreak(s, depth_);
            s += u'<';
            if (name) s += name;
            Put(ex, s);
            ++depth_;
            afterEnd_ = false;
            inStartTag_ = true;
        });
    }

    HRESULT EndElement(const char16_t* name) override {
        TQComException ex(u"TQXMLWriterImpl::EndElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            if (depth_ == 0) ex.ThrowHr(E_FAIL, u"Cannot close more XML elements than are currently open");
            --depth_;
            if (inStartTag_) {
                Put(ex, u"/>");
                inStartTag_ = false;
            } else {
                std::u16string& s = scratch_;
                s.clear();
                if (afterEnd_) AppendLineBreak(s, depth_);
                s += u"</";
                if (name) s += name;
                s += u'>';
                Put(ex, s);
            }
            afterEnd_ = true;
        });
    }

    HRESULT CloseStartTag() override {
        TQComException ex(u"TQXMLWriterImpl::CloseStartTag", 0);
        return RunComMethod(ex, TQ_HERE, [&] { CloseOpenStartTag(ex); });
    }

    HRESULT WriteCData(const char16_t* text) override {
        TQComException ex(u"TQXMLWriterImpl::WriteCData", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            CloseOpenStartTag(ex);
            if (text == nullptr || *text == u'\0') return;
            // A "]]>" inside the text ends the section, stores "]]" in one of
            // its own and opens a new one that begins with ">", so a parser
            // that joins the sections gets the text back unchanged.
            std::u16string_view rest(text);
            std::u16string& s = scratch_;
            s.assign(u"<![CDATA[");
            for (std::size_t at = rest.find(u"]]>"); at != std::u16string_view::npos;
                 at = rest.find(u"]]>")) {
                s.append(rest.substr(0, at));
                s.append(u"]]><![CDATA[]]]]><![CDATA[>");
                rest.remove_prefix(at + 3);
            }
            s.append(rest);
            s.append(u"]]>");
            Put(ex, s);
        });
    }

    HRESULT WriteText(const char16_t* text) override {
        TQComException ex(u"TQXMLWriterImpl::WriteText", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            CloseOpenStartTag(ex);
            if (text == nullptr || *text == u'\0') return;
            scratch_.clear();
            AppendXmlEscaped(scratch_, text);
            Put(ex, scratch_);
        });
    }

    HRESULT WriteElement(const char16_t* name, const Variant& value) override {
        TQComException ex(u"TQXMLWriterImpl::WriteElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            const Variant& v = VariantDeref(value);
            std::u16string text;
            if (!TypedText(v, text)) ex.ThrowHr(E_FAIL, u"Could not convert element value to a string");
            if (IsTextKind(v)) {
                // The text form: a start tag, the escaped text (which may hold
                // NUL units), the end tag.
                ex.Check(StartElement(name));
                if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
                if (!text.empty()) {
                    CloseOpenStartTag(ex);
                    Put(ex, text);
                }
                ex.Check(EndElement(name));
                if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            } else {
                CompleteElement(ex, name, text);
            }
        });
    }
    HRESULT WriteElement(const char16_t* name, double value) override {
        return PlainElement(name, FormatXmlDouble(value));
    }
    HRESULT WriteElement(const char16_t* name, std::int32_t value) override {
        return PlainElement(name, FormatXmlInt(value));
    }
    HRESULT WriteElement(const char16_t* name, bool value) override {
        return PlainElement(name, value ? u"1" : u"0");
    }
    HRESULT WriteElement(const char16_t* name, const char16_t* text) override {
        TQComException ex(u"TQXMLWriterImpl::WriteElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            ex.Check(StartElement(name));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            if (text != nullptr && *text != u'\0') {
                ex.Check(WriteText(text));
                if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            }
            ex.Check(EndElement(name));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        });
    }

  protected:
    TQXMLWriterImpl() = default;
    ~TQXMLWriterImpl() = default;

    int Depth() const { return depth_; }

  private:
    T* Self() { return static_cast<T*>(this); }

    // Writes text through the object's own WriteRaw; a failure ends the
    // operation under way with the record WriteRaw left.
    void Put(TQComException& ex, std::u16string_view text) {
        while (!text.empty()) {
            const std::size_t n = std::min<std::size_t>(text.size(), 1u << 30);
            ex.Check(Self()->WriteRaw(text.data(), static_cast<std::uint32_t>(n)));
            if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
            text.remove_prefix(n);
        }
    }

    void AppendLineBreak(std::u16string& s, int depth) const {
        if (!formatted_) return;
        s += u'\n';
        s.append(static_cast<std::size_t>(depth) * 2, u' ');
    }

    void CloseOpenStartTag(TQComException& ex) {
        if (!inStartTag_) return;
        Put(ex, u">");
        inStartTag_ = false;
    }

    // The attribute rule, for a value already turned into its written text.
    void Attribute(TQComException& ex, const char16_t* name, std::u16string_view valueText) {
        if (name == nullptr || *name == u'\0')
            ex.ThrowHr(E_FAIL, u"An XML Attribute must have a name and a value");
        if (!inStartTag_) ex.ThrowHr(E_FAIL, u"Cannot write attributes outside of an element start");
        std::u16string& s = scratch_;
        s.clear();  // not assign(" "): g++ 12 reports a false -Wrestrict for it
        s += u' ';
        s += name;
        s += u"=\"";
        s += valueText;
        s += u'"';
        Put(ex, s);
    }

    HRESULT PlainAttribute(const char16_t* name, const std::u16string& valueText) {
        TQComException ex(u"TQXMLWriterImpl::WriteAttribute", 0);
        return RunComMethod(ex, TQ_HERE, [&] { Attribute(ex, name, valueText); });
    }

    // A complete element with a number or bool: "<name>value</name>", or
    // "<name/>" for an empty value; the depth does not change.
    void CompleteElement(TQComException& ex, const char16_t* name, std::u16string_view valueText) {
        std::u16string& s = scratch_;
        s.clear();
        if (inStartTag_) s += u'>';
        inStartTag_ = false;
        AppendLineBreak(s, depth_);
        s += u'<';
        if (name) s += name;
        if (valueText.empty()) {
            s += u"/>";
        } else {
            s += u'>';
            s += valueText;
            s += u"</";
            if (name) s += name;
            s += u'>';
        }
        Put(ex, s);
        afterEnd_ = true;
    }

    HRESULT PlainElement(const char16_t* name, const std::u16string& valueText) {
        TQComException ex(u"TQXMLWriterImpl::WriteElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] { CompleteElement(ex, name, valueText); });
    }

    static bool IsTextKind(const Variant& v) {
        const std::uint16_t t = static_cast<std::uint16_t>(v.vt & ~VT_BYREF);
        return t == VT_EMPTY || t == VT_NULL || t == VT_BSTR;
    }

    // The written text of a typed value: escaped for strings, decimal for the
    // integer kinds, "%.16g" for single, double and date, "1"/"0" for bool.
    // False for a kind without a text form, or a value the conversion refuses.
    static bool TypedText(const Variant& value, std::u16string& text) {
        const Variant& v = VariantDeref(value);
        if (v.vt & VT_ARRAY) return false;
        switch (static_cast<std::uint16_t>(v.vt & ~VT_BYREF)) {
            case VT_EMPTY:
            case VT_NULL:
                text.clear();
                return true;
            case VT_BSTR:
                text.clear();
                AppendXmlEscaped(text, v.str);
                return true;
            case VT_BOOL:
                text = v.i != 0 ? u"1" : u"0";
                return true;
            case VT_I1:
            case VT_I2:
            case VT_I4:
            case VT_INT:
            case VT_UI1:
            case VT_UI2:
            case VT_UI4:
            case VT_UINT: {
                std::int32_t n = 0;
                if (FAILED(VariantToInt32(v, n))) return false;
                text = FormatXmlInt(n);
                return true;
            }
            case VT_R4:
            case VT_R8:
            case VT_DATE: {
                double d = 0;
                if (FAILED(VariantToDouble(v, d))) return false;
                text = FormatXmlDouble(d);
                return true;
            }
            default:
                return false;
        }
    }

    bool inStartTag_ = false;
    bool formatted_ = true;
    bool afterEnd_ = false;
    int depth_ = 0;
    std::u16string scratch_;  // text of one write, reused
};

// The writer over a UTF-8 file, with an ISequentialStream face whose Write
// takes UTF-16 text as bytes.
class TQXMLFileWriter final : public TQXMLWriterImpl<TQXMLFileWriter, itqXMLFileWriter>,
                              public ISequentialStream {
  public:
    // Makes an unopened writer and queries it for iid (reference count 0
    // before the query).
    static HRESULT CreateInstance(const IID& iid, void** out);

    // itqXMLFileWriter and itqXMLWriter give the first interface,
    // ISequentialStream the second; any other, IUnknown included, none.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    std::uint32_t AddRef() override { return count_.Add(); }
    std::uint32_t Release() override;

    HRESULT WriteRaw(const char16_t* text, std::uint32_t count) override;
    HRESULT WriteRawUtf8(const char* text, std::size_t count) override;
    HRESULT Open(const char16_t* path, std::uint32_t flags) override;
    HRESULT Close() override;
    HRESULT Flush() override;
    HRESULT Commit() override;

    // Always STG_E_ACCESSDENIED.
    HRESULT Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) override;
    // Writes the bytes as UTF-16 units; an odd count is refused with
    // E_INVALIDARG and nothing written, since half a unit cannot be stored.
    HRESULT Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) override;

    std::uint32_t OpenFlags() const { return openFlags_; }

  private:
    TQXMLFileWriter() = default;
    ~TQXMLFileWriter();

    // Writes units to the open file; raises "Can't write to file" in ex.
    void WriteUnits(TQComException& ex, const char16_t* units, std::size_t count);
    // Raises the failure of a write (err from the file) or of an interrupt.
    void ThrowWriteError(TQComException& ex, int err);
    void ThrowIfInterrupted(TQComException& ex);

    RefCount count_;
    Utf8TextWriter file_;
    std::uint32_t openFlags_ = 0;
    std::u16string path_;                      // as the caller named it, for messages
    std::optional<InterruptScope> interrupt_;  // while a kXmlWriteWhenComplete file is open
};

// Creates a writer on path (flags: 0) and hands the caller its only
// reference. An absent out is refused with E_POINTER.
HRESULT CreateXMLFileWriter(const char16_t* path, std::uint32_t flags, itqXMLFileWriter** out);

}  // namespace tq
