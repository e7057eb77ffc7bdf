/*
 * Implements the XML writer in two parts. TQXMLWriterImpl turns element, attribute, text and CDATA
 * calls into XML text and hands every piece to the concrete class's WriteRaw. TQXMLFileWriter
 * supplies WriteRaw over a Utf8TextWriter and adds opening modes, commit, abandon and checks for
 * interrupts. The template tracks whether a start tag is still open (attributes may follow only
 * then), the depth that sets the indentation, and whether the last output ended an element, which
 * decides if an end tag starts a new line. Open must come before any write; Commit, Close or
 * Abandon ends the file. The free functions escape text and format numbers the same way in any
 * locale.
 */
#include "globalinclude/tqxmlutils/tqxmlwriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

#include "diagnostics/tqcomexception.h"
#include "platform/crt/files.h"
#include "platform/crt/interrupt.h"
#include "platform/crt/textfile.h"
#include "platform/crt/utf.h"

namespace tq {

// The writing logic, over a concrete class T that supplies WriteRaw.
template <class T, class I>
class TQXMLWriterImpl : public I {
  public:
    bool GetFormatted() override { return formatted_; }
    // Takes effect from the next write; text already written keeps its layout.
    void SetFormatted(bool formatted) override { formatted_ = formatted; }

    // Nothing follows the declaration; when formatted, the next StartElement supplies the line
    // break.
    HRESULT WriteDeclaration() override {
        TQComException ex(u"TQXMLWriterImpl::WriteDeclaration", 0);
        return RunComMethod(ex, TQ_HERE, [&] { Put(ex, u"<?xml version=\"1.0\"?>"); });
    }

    HRESULT WriteAttribute(const char16_t* name, const Variant& value) override {
        TQComException ex(u"TQXMLWriterImpl::WriteAttribute", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            std::u16string text;
            // TypedText has already escaped a string, so Attribute writes the text as given.
            if (!TypedText(value, text)) ex.ThrowHr(E_FAIL, u"Could not convert attribute value to a string");
            Attribute(ex, name, text);
        });
    }
    HRESULT WriteAttribute(const char16_t* name, double value) override {
        // Numbers and bools go out unescaped: their text holds no character that needs an entity.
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
            // A null value writes an empty attribute value.
            if (value) AppendXmlEscaped(text, value);
            Attribute(ex, name, text);
        });
    }

    // The start tag is left without its '>' so that attributes can follow; the '>' of a parent tag
    // still open is put first. For example, formatted at depth 1 with the parent open, it writes
    // ">\n  <name".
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
            // A new start means the next end tag follows content, so that tag stays on the same
            // line unless a child ends first.
            afterEnd_ = false;
            inStartTag_ = true;
        });
    }

    HRESULT EndElement(const char16_t* name) override {
        TQComException ex(u"TQXMLWriterImpl::EndElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] {
            // Refused before depth_ is touched, so depth_ never goes below zero.
            if (depth_ == 0) ex.ThrowHr(E_FAIL, u"Cannot close more XML elements than are currently open");
            --depth_;
            // Nothing has been written since the start tag, so the element closes as "<name/>" and
            // the name passed here is not used.
            if (inStartTag_) {
                Put(ex, u"/>");
                inStartTag_ = false;
            } else {
                std::u16string& s = scratch_;
                s.clear();
                // depth_ is already decremented, so the end tag lines up with its start tag: <a>
                // holding <b/> gives "\n<a>\n  <b/>\n</a>"; after text it follows directly, as in
                // "<a>text</a>".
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
            // An empty text still closes the open start tag, so the element becomes
            // "<name></name>" and not "<name/>".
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
                // For example, "a]]>b" is written as "<![CDATA[a]]><![CDATA[]]]]><![CDATA[>b]]>".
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
            // As with CDATA, an empty text still closes the start tag.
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
            // Strings take the start/end path, so an empty value gives "<name/>" with the usual
            // depth and indentation; numbers and bools take CompleteElement's one-piece form.
            if (IsTextKind(v)) {
                // The text form: a start tag, the escaped text (which may hold
                // NUL units), the end tag.
                ex.CheckAt(TQ_HERE, StartElement(name));
                if (!text.empty()) {
                    CloseOpenStartTag(ex);
                    // text was escaped by TypedText, so it goes out through Put; WriteText would
                    // escape it a second time.
                    Put(ex, text);
                }
                ex.CheckAt(TQ_HERE, EndElement(name));
            } else {
                // The value ends up on the same line as its tags.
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
            ex.CheckAt(TQ_HERE, StartElement(name));
            if (text != nullptr && *text != u'\0') {
                // WriteText does the escaping; a null or empty text leaves "<name/>".
                ex.CheckAt(TQ_HERE, WriteText(text));
            }
            ex.CheckAt(TQ_HERE, EndElement(name));
        });
    }

  protected:
    TQXMLWriterImpl() = default;
    ~TQXMLWriterImpl() = default;

    // The number of elements open, for the concrete class.
    int Depth() const { return depth_; }

  private:
    // T is the class that derives from this one, so the cast reaches its WriteRaw.
    T* Self() { return static_cast<T*>(this); }

    // Writes text through the object's own WriteRaw; a failure ends the
    // operation under way with the record WriteRaw left.
    void Put(TQComException& ex, std::u16string_view text) {
        while (!text.empty()) {
            // Pieces of at most 2^30 units keep each count within the uint32_t that WriteRaw
            // takes; 3·2^30 units go in three calls.
            const std::size_t n = std::min<std::size_t>(text.size(), 1u << 30);
            ex.CheckAt(TQ_HERE, Self()->WriteRaw(text.data(), static_cast<std::uint32_t>(n)));
            text.remove_prefix(n);
        }
    }

    void AppendLineBreak(std::u16string& s, int depth) const {
        if (!formatted_) return;
        s += u'\n';
        // Two spaces per level: depth 3 gives '\n' and six spaces; unformatted output gets
        // nothing.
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
        // An attribute is possible only while a start tag is open; after its '>' it would land in
        // the element's content.
        if (!inStartTag_) ex.ThrowHr(E_FAIL, u"Cannot write attributes outside of an element start");
        std::u16string& s = scratch_;
        s.clear();  // not assign(" "): g++ 12 reports a false -Wrestrict for it
        s += u' ';
        s += name;
        s += u"=\"";
        // valueText is written as given; callers pass text that is already escaped, or a plain
        // number.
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
        // The open start tag of a parent is closed first, as in StartElement.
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
        // depth_ does not change and afterEnd_ is set, so the parent's end tag goes on its own
        // line.
        afterEnd_ = true;
    }

    HRESULT PlainElement(const char16_t* name, const std::u16string& valueText) {
        TQComException ex(u"TQXMLWriterImpl::WriteElement", 0);
        return RunComMethod(ex, TQ_HERE, [&] { CompleteElement(ex, name, valueText); });
    }

    static bool IsTextKind(const Variant& v) {
        // The BYREF bit is masked off, so a reference to a string counts as a string.
        const std::uint16_t t = static_cast<std::uint16_t>(v.vt & ~VT_BYREF);
        return t == VT_EMPTY || t == VT_NULL || t == VT_BSTR;
    }

    // The written text of a typed value: escaped for strings, decimal for the
    // integer kinds, "%.16g" for single, double and date, "1"/"0" for bool.
    // False for a kind without a text form, or a value the conversion refuses.
    static bool TypedText(const Variant& value, std::u16string& text) {
        const Variant& v = VariantDeref(value);
        // The ARRAY flag is checked on the dereferenced value; arrays have no text form.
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
                // If the conversion refuses the value, the whole value fails, and so does the
                // caller's write.
                if (FAILED(VariantToInt32(v, n))) return false;
                text = FormatXmlInt(n);
                return true;
            }
            case VT_R4:
            case VT_R8:
            // A date is written as the double it holds.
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

    // True from StartElement until its '>' or "/>" is written; attributes are accepted only then.
    bool inStartTag_ = false;
    bool formatted_ = true;
    // True after an element ended; it decides whether the next end tag starts on a new line.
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
    HRESULT Abandon(const char16_t* lastLine) override;
    std::string Digest() override { return file_.Digest(); }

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
    // Does nothing unless interrupt_ is set, so only the standard output and pending modes are
    // stopped by a signal.
    void ThrowIfInterrupted(TQComException& ex);

    RefCount count_;
    Utf8TextWriter file_;
    // Kept after Open, so ThrowWriteError and the destructor act on the mode asked for.
    std::uint32_t openFlags_ = 0;
    std::u16string path_;                      // as the caller named it, for messages
    std::optional<InterruptScope> interrupt_;  // while a kXmlWriteWhenComplete file is open
};

namespace {

// One body for UTF-16 units and UTF-8 bytes: the characters escaped are all
// ASCII, and runs of the others are copied whole.
template <typename Char>
void AppendEscaped(std::basic_string<Char>& out, std::basic_string_view<Char> text) {
    static constexpr auto kPlain = [] {
        std::array<bool, 128> plain{};
        for (int c = 0; c < 128; ++c) plain[c] = true;
        // NUL, LF, CR and the five markup characters get entities; every other ASCII character is
        // copied.
        for (unsigned char c : {'\0', '\n', '\r', '"', '&', '\'', '<', '>'}) plain[c] = false;
        return plain;
    }();
    static constexpr std::string_view kEntities[] = {"&#00;", "&#10;",  "&#13;", "&quot;",
                                                     "&amp;", "&apos;", "&lt;",  "&gt;"};
    out.reserve(out.size() + text.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<std::make_unsigned_t<Char>>(text[i]);
        // Values of 128 and up are always copied; in UTF-8 these are the bytes of multibyte
        // characters, so no character is split.
        if (c >= 128 || kPlain[c]) continue;
        // The plain run since the last escape goes out in one piece before the entity.
        out.append(text.data() + start, i - start);
        start = i + 1;
        // k indexes kEntities in the same order; for example, '<' gives 6, "&lt;".
        const std::size_t k = c == '\0'   ? 0
                              : c == '\n' ? 1
                              : c == '\r' ? 2
                              : c == '"'  ? 3
                              : c == '&'  ? 4
                              : c == '\'' ? 5
                              : c == '<'  ? 6
                                          : 7;
        // The entities are ASCII, so each char becomes one unit or byte.
        for (char e : kEntities[k]) out.push_back(static_cast<Char>(e));
    }
    out.append(text.data() + start, text.size() - start);
}

}  // namespace

void AppendXmlEscaped(std::u16string& out, std::u16string_view text) {
    AppendEscaped(out, text);
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
    AppendEscaped(out, text);
}

std::u16string FormatXmlDouble(double value) {
    // to_chars formats as printf does in the C locale, so the decimal point is
    // "." and no grouping appears whatever locale the process runs in.
    char text[64];
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 16);
    return Widen(std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

std::u16string FormatXmlInt(std::int32_t value) {
    char text[16];
    // 16 chars hold the longest int32, "-2147483648", which is 11.
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return Widen(std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

HRESULT TQXMLFileWriter::CreateInstance(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto* writer = new (std::nothrow) TQXMLFileWriter();
    if (writer == nullptr) return E_OUTOFMEMORY;
    // As in the reader: the query takes the first reference, and a failed query deletes the object
    // directly.
    const HRESULT hr = writer->QueryInterface(iid, out);
    if (FAILED(hr)) delete writer;
    return hr;
}

TQXMLFileWriter::~TQXMLFileWriter() {
    // A stream never committed is not whole, and must not end as if it were.
    if (openFlags_ & kXmlWriteStandardOutput)
        file_.Abandon();
    else
        file_.Close();
    // The interrupt scope ends only after the file has been dealt with.
    interrupt_.reset();
}

HRESULT TQXMLFileWriter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Both writer IIDs give the same itqXMLFileWriter pointer.
    if (iid == IID_itqXMLFileWriter || iid == IID_itqXMLWriter)
        *out = static_cast<itqXMLFileWriter*>(this);
    else if (iid == IID_ISequentialStream)
        *out = static_cast<ISequentialStream*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

std::uint32_t TQXMLFileWriter::Release() {
    return count_.Release([this] { delete this; });
}

namespace {

HRESULT HresultFromWriteError(int err) {
    // kShortWriteNoError marks a write the system shortened without an errno; it becomes a Win32
    // write-fault code, since no errno value fits it.
    return err == kShortWriteNoError ? HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) : HresultFromErrno(err);
}

// The cause as the system words it ("No space left on device").
const char* WriteErrorText(int err) {
    return err == kShortWriteNoError ? "the system stored fewer bytes than were written" : std::strerror(err);
}

}  // namespace

void TQXMLFileWriter::ThrowWriteError(TQComException& ex, int err) {
    if (openFlags_ & kXmlWriteStandardOutput) {
        // EPIPE on standard output means the reader of the pipe has exited, so the message says
        // the backup is not whole.
        if (err == EPIPE)
            ex.ThrowHr(HresultFromWriteError(err),
                       u"Can't write to %ls: the program reading it has ended before the backup was "
                       u"complete (%hs)",
                       path_, WriteErrorText(err));
        ex.ThrowHr(HresultFromWriteError(err), u"Can't write to %ls: %hs", path_, WriteErrorText(err));
    }
    ex.ThrowHr(HresultFromWriteError(err), u"Can't write to file %ls: %hs", path_, WriteErrorText(err));
}

void TQXMLFileWriter::ThrowIfInterrupted(TQComException& ex) {
    if (!interrupt_) return;
    // PendingInterrupt gives the signal number, or 0 when none is pending.
    if (const int signal = PendingInterrupt())
        ex.ThrowHr(E_ABORT,
                   (openFlags_ & kXmlWriteStandardOutput)
                       ? u"Writing %ls was stopped by %hs; what was written is not a whole backup"
                       : u"Writing %ls was stopped by %hs; the file was not written",
                   path_, InterruptName(signal));
}

void TQXMLFileWriter::WriteUnits(TQComException& ex, const char16_t* units, std::size_t count) {
    if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
    // The check runs before each write, so a stop takes effect at the next piece of output.
    ThrowIfInterrupted(ex);
    if (int err = file_.Write(units, count)) ThrowWriteError(ex, err);
}

HRESULT TQXMLFileWriter::WriteRaw(const char16_t* text, std::uint32_t count) {
    TQComException ex(u"TQXMLFileWriter::WriteRaw", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        // A zero count succeeds even with no file open or a null pointer.
        if (count == 0) return;
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        ex.CheckPointer(text);
        WriteUnits(ex, text, count);
    });
}

HRESULT TQXMLFileWriter::WriteRawUtf8(const char* text, std::size_t count) {
    TQComException ex(u"TQXMLFileWriter::WriteRawUtf8", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        if (count == 0) return;
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        ex.CheckPointer(text);
        ThrowIfInterrupted(ex);
        // The bytes go to the file as given, with no conversion from UTF-16.
        if (int err = file_.WriteUtf8(text, count)) ThrowWriteError(ex, err);
    });
}

HRESULT TQXMLFileWriter::Open(const char16_t* path, std::uint32_t flags) {
    TQComException ex(u"TQXMLFileWriter::Open", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        file_.Close();
        // The flags are stored before any check, so the destructor and the error messages follow
        // the mode asked for, even after a failed open.
        openFlags_ = flags;
        if (path == nullptr || *path == u'\0') ex.ThrowHr(E_INVALIDARG, u"No filename provided");
        // A backup never appends: the old file goes first (a failure to delete
        // shows up when the file is created).
        path_ = path;
        interrupt_.reset();
        int err = 0;
        const bool compress = (flags & kXmlWriteCompressed) != 0;
        const bool digest = (flags & kXmlWriteDigest) != 0;
        // Standard output takes precedence over kXmlWriteWhenComplete; only the plain mode deletes
        // the old file first, and kXmlWriteDigest is passed only to the descriptor and pending
        // opens.
        if (flags & kXmlWriteStandardOutput) {
            interrupt_.emplace();
            // Descriptor 1 is standard output; path only names it in messages.
            err = file_.OpenDescriptor(1, compress, digest);
        } else if (flags & kXmlWriteWhenComplete) {
            // The old file stays until the new one is complete.
            interrupt_.emplace();
            err = file_.OpenPending(path, compress, digest);
        } else {
            DeleteFile(path);
            err = file_.Open(path, compress);
        }
        if (err) {
            // The scope is dropped so that no interrupt handling outlives a file that never
            // opened.
            interrupt_.reset();
            ex.ThrowHr(HresultFromErrno(err), u"Open failed for %s: %hs", path, std::strerror(err));
        }
    });
}

HRESULT TQXMLFileWriter::Close() {
    TQComException ex(u"TQXMLFileWriter::Close", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        const int err = file_.Close();
        // The scope is reset whatever Close returns, before its failure is raised.
        interrupt_.reset();
        if (err) ThrowWriteError(ex, err);
    });
}

HRESULT TQXMLFileWriter::Flush() {
    TQComException ex(u"TQXMLFileWriter::Flush", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        if (int err = file_.Flush(true)) ThrowWriteError(ex, err);
    });
}

HRESULT TQXMLFileWriter::Commit() {
    TQComException ex(u"TQXMLFileWriter::Commit", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        // An interrupt pending at commit closes the file without committing it, and
        // ThrowIfInterrupted then raises E_ABORT with the stopping signal.
        if (interrupt_ && PendingInterrupt()) {
            file_.Close();  // discarded
            ThrowIfInterrupted(ex);
        }
        const int err = file_.Commit();
        interrupt_.reset();
        // ChecksumFileFailed tells a failure of the ".sha256" file beside it apart from a failure
        // of the file itself.
        if (err && file_.ChecksumFileFailed())
            ex.ThrowHr(HresultFromWriteError(err),
                       u"%ls was written, but its checksum file %ls.sha256 could not be put beside it: %hs",
                       path_, path_, WriteErrorText(err));
        if (err) ThrowWriteError(ex, err);
    });
}

HRESULT TQXMLFileWriter::Abandon(const char16_t* lastLine) {
    TQComException ex(u"TQXMLFileWriter::Abandon", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        // With no file open there is nothing to abandon, and the call succeeds.
        if (!file_.IsOpen()) return;
        int err = 0;
        // lastLine is added only when the file is not pending, on a line of its own: mid-line,
        // lastLine "X" writes "\nX\n".
        if (lastLine != nullptr && !(openFlags_ & kXmlWriteWhenComplete)) {
            const std::u16string line =
                (file_.AtLineStart() ? u"" : u"\n") + std::u16string(lastLine) + u"\n";
            err = file_.Write(line.data(), line.size());
        }
        const int closed = file_.Abandon();
        interrupt_.reset();
        // Both steps are always tried, and the write's error takes precedence over the close's.
        if (err == 0) err = closed;
        if (err) ThrowWriteError(ex, err);
    });
}

HRESULT TQXMLFileWriter::Read(void*, std::uint32_t, std::uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    TQComException ex(u"TQXMLFileWriter::Read", 0);
    return RunComMethod(ex, TQ_HERE,
                        [&] { ex.ThrowHr(STG_E_ACCESSDENIED, u"Stream does not support Read operations"); });
}

HRESULT TQXMLFileWriter::Write(const void* buffer, std::uint32_t byteCount, std::uint32_t* bytesWritten) {
    TQComException ex(u"TQXMLFileWriter::Write", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        if (bytesWritten) *bytesWritten = 0;
        if (byteCount == 0) return;
        if (buffer == nullptr) ex.ThrowHr(STG_E_INVALIDPOINTER);
        if (byteCount % 2 != 0)
            ex.ThrowHr(E_INVALIDARG,
                       u"The stream takes UTF-16 text: %u bytes are not a whole number of units", byteCount);
        // The caller's bytes need not be aligned for char16_t.
        const auto* in = static_cast<const unsigned char*>(buffer);
        char16_t chunk[2048];
        for (std::uint32_t done = 0; done < byteCount;) {
            // sizeof chunk is 4096 bytes, so 10000 bytes go as 4096, 4096 and 1808 bytes (2048,
            // 2048 and 904 units); byteCount is even, so each k is too.
            const std::uint32_t k = std::min<std::uint32_t>(byteCount - done, sizeof chunk);
            std::memcpy(chunk, in + done, k);
            WriteUnits(ex, chunk, k / 2);
            done += k;
        }
        // Set only when every piece was written; after a failure it stays 0.
        if (bytesWritten) *bytesWritten = byteCount;
    });
}

HRESULT CreateUnopenedXMLFileWriter(const IID& iid, void** out) {
    // The writer has no file; Open must come before any write.
    return TQXMLFileWriter::CreateInstance(iid, out);
}

HRESULT CreateXMLFileWriter(const char16_t* path, std::uint32_t flags, itqXMLFileWriter** out) {
    TQComException ex(u"CreateXMLFileWriter", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ex.CheckPointer(out);
        *out = nullptr;
        // The ComPtr releases the writer if Open fails, so out stays null.
        ComPtr<itqXMLFileWriter> writer;
        ex.CheckAt(TQ_HERE, TQXMLFileWriter::CreateInstance(IID_itqXMLFileWriter, writer.PutVoid()));
        // CheckAt leaves the lambda on a failed HRESULT, so Detach runs only after a successful
        // open.
        ex.CheckAt(TQ_HERE, writer->Open(path, flags));
        *out = writer.Detach();
    });
}

}  // namespace tq
