#include "globalinclude/tqxmlutils/tqxmlwriter.h"

#include <array>
#include <charconv>
#include <cstring>
#include <new>

#include "platform/crt/files.h"
#include "platform/crt/utf.h"

namespace tq {

void AppendXmlEscaped(std::u16string& out, std::u16string_view text) {
    out.reserve(out.size() + text.size());
    for (char16_t c : text) {
        switch (c) {
            case u'\0':
                out += u"&#00;";
                break;
            case u'\n':
                out += u"&#10;";
                break;
            case u'\r':
                out += u"&#13;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'&':
                out += u"&amp;";
                break;
            case u'\'':
                out += u"&apos;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            default:
                out.push_back(c);
                break;
        }
    }
}

void AppendXmlEscapedUtf8(std::string& out, std::string_view text) {
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (int c = 0; c < 256; ++c) plain[c] = true;
        for (unsigned char c : {'\0', '\n', '\r', '"', '&', '\'', '<', '>'}) plain[c] = false;
        return plain;
    }();
    out.reserve(out.size() + text.size());
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (kPlain[c]) continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '\0':
                out += "&#00;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            default:
                out += "&gt;";
                break;
        }
    }
    out.append(text.data() + start, text.size() - start);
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
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return Widen(std::string_view(text, static_cast<std::size_t>(r.ptr - text)));
}

HRESULT TQXMLFileWriter::CreateInstance(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto* writer = new (std::nothrow) TQXMLFileWriter();
    if (writer == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = writer->QueryInterface(iid, out);
    if (FAILED(hr)) delete writer;
    return hr;
}

TQXMLFileWriter::~TQXMLFileWriter() {
    file_.Close();
    interrupt_.reset();
}

HRESULT TQXMLFileWriter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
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
    const std::uint32_t n = count_.Drop();
    if (n == 0) delete this;
    return n;
}

namespace {

HRESULT HresultFromWriteError(int err) {
    return err == kShortWriteNoError ? HRESULT_FROM_WIN32(ERROR_WRITE_FAULT) : HresultFromErrno(err);
}

// The cause as the system words it ("No space left on device").
const char* WriteErrorText(int err) {
    return err == kShortWriteNoError ? "the system stored fewer bytes than were written" : std::strerror(err);
}

}  // namespace

void TQXMLFileWriter::ThrowWriteError(TQComException& ex, int err) {
    ex.ThrowHr(HresultFromWriteError(err), u"Can't write to file %ls: %hs", path_, WriteErrorText(err));
}

void TQXMLFileWriter::ThrowIfInterrupted(TQComException& ex) {
    if (!interrupt_) return;
    if (const int signal = PendingInterrupt())
        ex.ThrowHr(E_ABORT, u"Writing %ls was stopped by %hs; the file was not written", path_,
                   InterruptName(signal));
}

void TQXMLFileWriter::WriteUnits(TQComException& ex, const char16_t* units, std::size_t count) {
    if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
    ThrowIfInterrupted(ex);
    if (int err = file_.Write(units, count)) ThrowWriteError(ex, err);
}

HRESULT TQXMLFileWriter::WriteRaw(const char16_t* text, std::uint32_t count) {
    TQComException ex(u"TQXMLFileWriter::WriteRaw", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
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
        if (int err = file_.WriteUtf8(text, count)) ThrowWriteError(ex, err);
    });
}

HRESULT TQXMLFileWriter::Open(const char16_t* path, std::uint32_t flags) {
    TQComException ex(u"TQXMLFileWriter::Open", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        file_.Close();
        openFlags_ = flags;
        if (path == nullptr || *path == u'\0') ex.ThrowHr(E_INVALIDARG, u"No filename provided");
        // A backup never appends: the old file goes first (a failure to delete
        // shows up when the file is created).
        path_ = path;
        interrupt_.reset();
        int err = 0;
        if (flags & kXmlWriteWhenComplete) {
            // The old file stays until the new one is complete.
            interrupt_.emplace();
            err = file_.OpenPending(path);
        } else {
            DeleteFile(path);
            err = file_.Open(path);
        }
        if (err) {
            interrupt_.reset();
            ex.ThrowHr(HresultFromErrno(err), u"Open failed for %s: %hs", path, std::strerror(err));
        }
    });
}

HRESULT TQXMLFileWriter::Close() {
    TQComException ex(u"TQXMLFileWriter::Close", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        const int err = file_.Close();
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
        if (interrupt_ && PendingInterrupt()) {
            file_.Close();  // discarded
            ThrowIfInterrupted(ex);
        }
        const int err = file_.Commit();
        interrupt_.reset();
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
            const std::uint32_t k = std::min<std::uint32_t>(byteCount - done, sizeof chunk);
            std::memcpy(chunk, in + done, k);
            WriteUnits(ex, chunk, k / 2);
            done += k;
        }
        if (bytesWritten) *bytesWritten = byteCount;
    });
}

HRESULT CreateXMLFileWriter(const char16_t* path, std::uint32_t flags, itqXMLFileWriter** out) {
    TQComException ex(u"CreateXMLFileWriter", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        ex.CheckPointer(out);
        *out = nullptr;
        ComPtr<itqXMLFileWriter> writer;
        ex.Check(TQXMLFileWriter::CreateInstance(IID_itqXMLFileWriter, writer.PutVoid()));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        ex.Check(writer->Open(path, flags));
        if (FAILED(ex.hr)) ex.ThrowAt(TQ_HERE);
        *out = writer.Detach();
    });
}

}  // namespace tq
