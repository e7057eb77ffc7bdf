/*
 * Implements the backup-file reader: a reference-counted object that opens a file or standard
 * input through a Utf8TextReader and hands out its text as UTF-16 units, by line, by bounded line,
 * by exact count or as raw bytes. Each read method takes its text from file_, reports progress and
 * passes through CheckRead, so that a read cut short by an error is reported and does not pass for
 * the end of the file. The methods that deliver text also count their LFs into linesEnded_, and
 * LineNumber and NextLineNumber are derived from that count. Open or OpenStandardInput must come
 * before any read, and each of them resets the file, the progress and the line counters. The free
 * functions take attribute values out of a single tag line and decode the writer's entities,
 * without parsing XML.
 */
#include "globalinclude/tqxmlutils/tqxmlreader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "diagnostics/tqcomexception.h"
#include "platform/crt/utf.h"
#include "platform/crt/utf8runs.h"

namespace tq {

// The caller's reference comes from the AddRef in a successful query; when the query fails no
// reference was ever taken, so the object is deleted directly and not through Release.
HRESULT TQXMLFileReader::CreateInstance(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto* reader = new (std::nothrow) TQXMLFileReader();
    if (reader == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = reader->QueryInterface(iid, out);
    if (FAILED(hr)) delete reader;
    return hr;
}

HRESULT TQXMLFileReader::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == IID_itqXMLFileReader)
        *out = static_cast<itqXMLFileReader*>(this);
    else if (iid == IID_ISequentialStream)
        *out = static_cast<ISequentialStream*>(this);
    else
        return E_NOINTERFACE;
    // The reference is added only when an interface is handed out, so a failed query leaves the
    // count as it was.
    AddRef();
    return S_OK;
}

std::uint32_t TQXMLFileReader::Release() {
    return count_.Release([this] { delete this; });  // closes the file
}

HRESULT TQXMLFileReader::Open(const char16_t* path) {
    TQComException ex(u"TQXMLFileReader::Open", 0);
    // A ThrowHr inside the lambda is caught by RunComMethod, which returns the HRESULT recorded in
    // ex; the same pattern runs through the methods below.
    return RunComMethod(ex, TQ_HERE, [&] {
        // State left by an earlier file is dropped first, so a failed open leaves the reader with
        // no file, no progress scope and line counts at zero.
        progress_.reset();
        file_.Close();
        linesEnded_ = lineStart_ = 0;
        if (path == nullptr || *path == u'\0') ex.ThrowHr(E_INVALIDARG, u"No filename provided");
        const int err = file_.Open(path);
        // A device or a pipe may never end (/dev/zero): only a file is read.
        if (err == kNotRegularFile)
            ex.ThrowHr(E_INVALIDARG, u"Unable to open file %ls: it is not a regular file", path);
        // Any other nonzero err is an errno value.
        if (err != 0) ex.ThrowHr(HresultFromErrno(err), u"Unable to open file %ls", path);
        // path_ is set only after a successful open; the messages of a failed open use the
        // argument itself.
        path_ = path;
        Opened();
    });
}

HRESULT TQXMLFileReader::OpenStandardInput(const char16_t* name) {
    TQComException ex(u"TQXMLFileReader::OpenStandardInput", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        progress_.reset();
        file_.Close();
        linesEnded_ = lineStart_ = 0;
        // A null name falls back to a fixed wording, so messages always have something to name.
        path_ = name ? name : u"standard input";
        // Descriptor 0 is standard input; OpenDescriptor returns an errno value, nonzero on
        // failure.
        if (int err = file_.OpenDescriptor(0))
            ex.ThrowHr(HresultFromErrno(err), u"Unable to read %ls: %hs", path_, std::strerror(err));
        Opened();
    });
}

void TQXMLFileReader::Opened() {
    // The bytes as stored are counted (compressed ones for a compressed
    // file); a pipe has no total.
    reported_ = 0;
    // reported_ was just reset, so the first Progressed call after an open reports this file's
    // bytes and is not compared against the count left by the previous file.
    progress_.emplace(u"Reading", ui::ProgressUnit::Bytes, file_.SizeKnown() ? file_.Size() : 0);
}

// Returns ok unchanged when file_ holds no error; otherwise the lambda always throws, so the
// result is the failure HRESULT with its message.
HRESULT TQXMLFileReader::CheckRead(const char16_t* operation, HRESULT ok) {
    if (!file_.Error()) return ok;
    TQComException ex(operation, 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        const int err = file_.ErrorCode();
        // The two compressed-data codes are the reader's own and are not errno values, so they get
        // their own messages; everything else goes to strerror.
        if (err == kCompressedDataDamaged)
            ex.ThrowHr(E_FAIL,
                       u"The compressed data of %ls is damaged: it is cut short, or changed since it was "
                       u"written (zstd could not decode it or its checksum does not match)",
                       path_);
        if (err == kCompressedStreamIncomplete)
            ex.ThrowHr(
                E_FAIL,
                u"The compressed data of %ls does not end with the end mark its start announces: it is "
                u"cut short, or frames are missing, repeated or out of order",
                path_);
        ex.ThrowHr(HresultFromErrno(err), u"Unable to read file %ls: %hs", path_, std::strerror(err));
    });
}

HRESULT TQXMLFileReader::StartDigest() {
    TQComException ex(u"TQXMLFileReader::StartDigest", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        // file_.StartDigest returns an errno value, and a nonzero one becomes the failure together
        // with the system's text.
        if (int err = file_.StartDigest())
            ex.ThrowHr(HresultFromErrno(err), u"Unable to compute the checksum of %ls: %hs", path_,
                       std::strerror(err));
    });
}

HRESULT TQXMLFileReader::ReadToEnd() {
    // No text is delivered, so linesEnded_ stays as it was; a decoding failure met on the way
    // reaches the caller through CheckRead.
    file_.ReadToEnd();
    Progressed();
    return CheckRead(u"TQXMLFileReader::ReadToEnd", S_OK);
}

// Always returns S_OK; path_ and the line counters are kept until the next open.
HRESULT TQXMLFileReader::Close() {
    progress_.reset();
    file_.Close();
    return S_OK;
}

bool TQXMLFileReader::IsEOF() {
    return !file_.IsOpen() || file_.Eof() || file_.Error();
}

HRESULT TQXMLFileReader::ReadChars(char16_t* buffer, std::uint32_t count, std::uint32_t* countRead) {
    HRESULT result = S_OK;
    TQComException ex(u"TQXMLFileReader::ReadChars", 0);
    const HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        // countRead is zeroed before any check, so a failure always reports that nothing was read.
        if (countRead) *countRead = 0;
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        // A zero count returns S_OK without touching buffer, which may then be null.
        if (count == 0) return;
        ex.CheckPointer(buffer);
        // The file may return fewer units at the end of the file or on a failed read; CheckRead
        // tells the two apart afterwards.
        const std::size_t n = file_.Read(buffer, count);
        CountLines(buffer, n);
        Progressed();
        if (countRead) *countRead = static_cast<std::uint32_t>(n);
        // For example, count 100 with 40 units left gives countRead 40 and S_FALSE.
        if (n != count) result = S_FALSE;
    });
    // A failure inside the lambda wins; otherwise CheckRead may replace S_OK or S_FALSE with a
    // read error.
    return FAILED(hr) ? hr : CheckRead(u"TQXMLFileReader::ReadChars", result);
}

HRESULT TQXMLFileReader::ReadCharsUtf8(std::uint32_t count, ReadText& text) {
    HRESULT result = S_OK;
    TQComException ex(u"TQXMLFileReader::ReadCharsUtf8", 0);
    const HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        text.utf8.clear();
        text.units = 0;
        text.clean = true;
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        // n is the number of units that the copied bytes stand for; it falls short of count at the
        // end of the file or where the bytes must be taken unit by unit.
        const std::size_t n = file_.ReadUtf8(text.utf8, count);
        // LFs are counted on the UTF-8 bytes with memchr: an LF is the same single byte in both
        // encodings and never occurs inside a multibyte character, so the count matches the units.
        for (const char *p = text.utf8.data(), *end = p + text.utf8.size();
             (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
             nullptr;
             ++p)
            ++linesEnded_;
        text.units = n;
        if (n != count) {
            // The rest comes as units (a byte that is not well-formed UTF-8,
            // a surrogate's 3-byte form, a pair cut by count), after the
            // bytes taken so far, which end on a whole character.
            std::u16string& rest = rest_;
            // rest_ is a member, so its capacity is reused from call to call.
            rest.resize(count - n);
            // For example, count 10 and n 7: up to 3 more units come through Read, which also
            // counts their LFs below.
            const std::size_t more = file_.Read(rest.data(), count - n);
            rest.resize(more);
            CountLines(rest.data(), more);
            const std::size_t start = text.utf8.size();
            AppendUtf8(text.utf8, rest);
            // Only the appended part is checked, because the bytes taken before it are the file's
            // own well-formed ones.
            text.clean = !HasSurrogateForm(std::string_view(text.utf8).substr(start));
            // units counts both parts; fewer than count means the file ended, and the result
            // becomes S_FALSE.
            text.units = n + more;
            if (text.units != count) result = S_FALSE;
        }
        Progressed();
    });
    return FAILED(hr) ? hr : CheckRead(u"TQXMLFileReader::ReadCharsUtf8", result);
}

HRESULT TQXMLFileReader::ReadLine(std::u16string& line) {
    line.clear();
    // line keeps its capacity across the clear, so the reserve allocates at most once for a line
    // reused by the caller.
    if (line.capacity() < 1024) line.reserve(1024);
    // At end or after an error nothing is read, and lineStart_ keeps the number of the last line
    // delivered.
    if (IsEOF()) return S_FALSE;
    lineStart_ = linesEnded_ + 1;
    for (;;) {
        // file_.ReadLine stops after an LF or after kChunkUnits units, so a line longer than one
        // chunk takes several rounds.
        const std::size_t n = file_.ReadLine(chunk_, kChunkUnits);
        line.append(chunk_, n);
        if (n == 0) break;  // none read: the end, or a failed read
        // Only the last unit of a chunk can be the LF, since the read stops right after one.
        if (chunk_[n - 1] == u'\n') {
            ++linesEnded_;
            break;
        }
    }
    Progressed();
    // S_FALSE only when nothing at all was read; a last line without an LF still gives S_OK.
    return CheckRead(u"TQXMLFileReader::ReadLine", line.empty() ? S_FALSE : S_OK);
}

HRESULT TQXMLFileReader::ReadLineChunk(char16_t* buffer, std::uint32_t capacity) {
    // S_FALSE unless the chunk ends in LF, so a piece of a long line reports that more of the line
    // follows.
    HRESULT result = S_FALSE;
    TQComException ex(u"TQXMLFileReader::ReadLineChunk", 0);
    const HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        if (capacity < 2) return;  // no room for a unit and the terminator
        ex.CheckPointer(buffer);
        // One unit is kept back for the terminator; for example, capacity 3 reads at most 2 units.
        const std::size_t n = file_.ReadLine(buffer, capacity - 1);
        Progressed();
        if (n == 0) return;  // nothing read: what the buffer held is not this call's text
        buffer[n] = u'\0';
        // Only a chunk that ends in LF counts a line, so a line split over several calls is
        // counted once; this method does not set lineStart_.
        if (buffer[n - 1] == u'\n') {
            ++linesEnded_;
            result = S_OK;
        }
    });
    return FAILED(hr) ? hr : CheckRead(u"TQXMLFileReader::ReadLineChunk", result);
}

HRESULT TQXMLFileReader::GetRemainingBytes(std::uint64_t& bytes) {
    TQComException ex(u"TQXMLFileReader::GetRemainingBytes", 0);
    return RunComMethod(ex, TQ_HERE, [&] {
        // bytes is zeroed first, so any failure leaves 0.
        bytes = 0;
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        if (int err = file_.RemainingBytes(bytes))
            ex.ThrowHr(HresultFromErrno(err), u"Unable to tell how much of the file is left to read");
    });
}

bool TQXMLFileReader::SkipRestOfLine() {
    bool any = false;
    for (;;) {
        const std::size_t n = file_.ReadLine(chunk_, kChunkUnits);
        // Zero units means the end of the file or a failed read; any tells whether this call
        // consumed something before that.
        if (n == 0) return any;
        any = true;
        if (chunk_[n - 1] == u'\n') {
            ++linesEnded_;
            return true;
        }
    }
}

void TQXMLFileReader::CountLines(const char16_t* units, std::size_t n) {
    // Only the n units just delivered are searched, so each LF is counted once, whichever read
    // delivered it.
    linesEnded_ += utf8runs::CountUnitVector(units, n, u'\n');
}

HRESULT TQXMLFileReader::ReadLineBounded(std::u16string& line, std::size_t maxChars, bool& tooLong) {
    line.clear();
    tooLong = false;
    if (IsEOF()) return S_FALSE;
    lineStart_ = linesEnded_ + 1;
    for (;;) {
        // room is what maxChars still allows, capped at one chunk; for example, maxChars 5000
        // allows 4096, then 904, then 0.
        const std::size_t room = std::min(kChunkUnits, maxChars - line.size());
        if (room == 0) {
            // The LF counts toward the limit: with maxChars 3 and the line "abc\n", "abc" is kept
            // and the LF is read here, so tooLong is true; at the end of the file with nothing
            // left it stays false.
            tooLong = SkipRestOfLine();
            break;
        }
        const std::size_t n = file_.ReadLine(chunk_, room);
        line.append(chunk_, n);
        if (n == 0) break;
        if (chunk_[n - 1] == u'\n') {
            ++linesEnded_;
            break;
        }
    }
    Progressed();
    // A line cut to nothing (maxChars 0) still gives S_OK when tooLong is set, so the caller
    // learns that a line was skipped.
    return CheckRead(u"TQXMLFileReader::ReadLineBounded", line.empty() && !tooLong ? S_FALSE : S_OK);
}

HRESULT TQXMLFileReader::Read(void* buffer, std::uint32_t byteCount, std::uint32_t* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    // This check comes before the lambda, so a null buffer fails with the storage code even when
    // byteCount is 0.
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    HRESULT result = S_OK;
    TQComException ex(u"TQXMLFileReader::Read", 0);
    const HRESULT hr = RunComMethod(ex, TQ_HERE, [&] {
        if (!file_.IsOpen()) ex.ThrowHr(E_FAIL, u"File not opened");
        // Once the file has ended or failed, the result is S_FALSE with nothing read; CheckRead
        // then reports the failure if there was one.
        if (file_.Eof() || file_.Error()) {
            result = S_FALSE;
            return;
        }
        if (byteCount == 0) return;
        // Through the aligned chunk: the caller's buffer need not be aligned.
        auto* out = static_cast<unsigned char*>(buffer);
        // An odd count loses its last byte: 7 bytes ask for 3 units, give 6 bytes and S_FALSE.
        const std::size_t units = byteCount / 2;
        std::size_t done = 0;
        while (done < units) {
            const std::size_t want = std::min(units - done, kChunkUnits);
            const std::size_t n = file_.Read(chunk_, want);
            CountLines(chunk_, n);
            std::memcpy(out + done * 2, chunk_, n * 2);
            done += n;
            // A short read from the file ends the loop; no further read is tried.
            if (n < want) break;
        }
        Progressed();
        if (bytesRead) *bytesRead = static_cast<std::uint32_t>(done * 2);
        if (done * 2 != byteCount) result = S_FALSE;
    });
    return FAILED(hr) ? hr : CheckRead(u"TQXMLFileReader::Read", result);
}

HRESULT TQXMLFileReader::Write(const void*, std::uint32_t, std::uint32_t* bytesWritten) {
    // bytesWritten is zeroed before the refusal, so the caller never sees a stale count.
    if (bytesWritten) *bytesWritten = 0;
    TQComException ex(u"TQXMLFileReader::Write", 0);
    return RunComMethod(ex, TQ_HERE,
                        [&] { ex.ThrowHr(STG_E_ACCESSDENIED, u"Stream does not support read operations"); });
}

HRESULT CreateXMLFileReader(const char16_t* path, std::uint32_t mode, itqXMLFileReader** out) {
    TQComException ex(nullptr, 0);  // no operation name: the callee's record speaks for it
    return RunComMethod(ex, TQ_HERE, [&] {
        ex.CheckPointer(out);
        *out = nullptr;
        // The ComPtr owns the reference during setup, so a failed open releases, and thereby
        // deletes, the reader before out is set.
        ComPtr<itqXMLFileReader> reader;
        ex.Check(TQXMLFileReader::CreateInstance(IID_itqXMLFileReader, reader.PutVoid()));
        // Check records a failed HRESULT in ex.hr; the explicit Throw is what stops the next step
        // from running.
        if (FAILED(ex.hr)) ex.Throw();
        if (mode & kXmlReadStandardInput)
            ex.Check(static_cast<TQXMLFileReader*>(reader.Get())->OpenStandardInput(path));
        else
            ex.Check(reader->Open(path));
        if (FAILED(ex.hr)) ex.Throw();
        *out = reader.Detach();
    });
}

bool IsTagLine(std::u16string_view line, std::u16string_view tag) {
    return IStartsWith(line, tag);
}

std::optional<char16_t> DecodeEntity(std::u16string_view text, std::size_t& position) {
    static constexpr struct {
        std::u16string_view text;
        char16_t character;
    } kEntities[] = {
        {u"&lt;", u'<'},   {u"&gt;", u'>'},   {u"&amp;", u'&'},  {u"&apos;", u'\''},
        {u"&quot;", u'"'}, {u"&#10;", u'\n'}, {u"&#13;", u'\r'}, {u"&#00;", u'\''},
    };
    // A position at or past the end, or one not on '&', gives none.
    if (position >= text.size() || text[position] != u'&') return std::nullopt;
    const std::u16string_view rest = text.substr(position);
    for (const auto& e : kEntities) {
        // Each entity is tried as a prefix of the rest, in table order; for example, "&amp;x" at
        // position 4 moves position to 8, onto the ';'.
        if (rest.substr(0, e.text.size()) == e.text) {
            position += e.text.size() - 1;
            return e.character;
        }
    }
    return std::nullopt;
}

bool GetTagAttribute(std::u16string_view line, std::u16string_view name, std::u16string& value) {
    bool found = false;
    // Each of the three spans has one element and covers a local; found starts false inside
    // GetTagAttributes.
    GetTagAttributes(line, {&name, 1}, {&value, 1}, {&found, 1});
    return found;
}

std::size_t GetTagAttributes(std::u16string_view line, std::span<const std::u16string_view> names,
                             std::span<std::u16string> values, std::span<bool> found) {
    std::fill(found.begin(), found.end(), false);
    std::size_t count = 0;
    // The current word is the run of line[wordStart, i), after what earlier
    // runs left when a value cut into it without a blank (glued names, rare):
    // one such run is kept as a position, more as text.
    std::size_t wordStart = 0;
    std::size_t prevStart = 0, prevLength = 0;
    bool prevRun = false;
    std::u16string glued;
    bool gluedText = false;
    const std::size_t n = line.size();
    // The scan stops early once every name has been found.
    for (std::size_t i = 0; i < n && count < names.size(); ++i) {
        const char16_t c = line[i];
        if (c == u'=') {
            if (i + 1 >= n) break;  // "=" at the end of the line
            const char16_t delimiter = line[i + 1];
            // Whatever character follows '=' is taken as the delimiter, quote or not; for example,
            // in a="x" the delimiter is '"' and the value starts at the x.
            const std::size_t start = i + 2;
            const std::size_t close = line.find(delimiter, start);
            if (close == std::u16string_view::npos) break;  // the value is not closed on this line
            // The name this value belongs to.
            const std::u16string_view run = line.substr(wordStart, i - wordStart);
            std::u16string_view key = run;
            // Glued runs pile up: in <t a="1"b="2">, the first value records the run "a" by
            // position, and the second '=' joins it with "b", so the key matched is "ab"; a third
            // glued name would append to glued.
            if (gluedText) {
                glued.append(run);
                key = glued;
            } else if (prevRun) {
                glued.assign(line.substr(prevStart, prevLength));
                glued.append(run);
                gluedText = true;
                key = glued;
            } else {
                prevRun = true;
                prevStart = wordStart;
                prevLength = run.size();
            }
            for (std::size_t k = 0; k < names.size(); ++k) {
                // The first value of a name is its value.
                if (found[k] || key.size() != names[k].size() || !IEquals(key, names[k])) continue;
                found[k] = true;
                ++count;
                const std::u16string_view raw = line.substr(start, close - start);
                std::u16string& value = values[k];
                // Without an '&', j is npos: substr takes the whole value and the loop below does
                // not run.
                std::size_t j = raw.find(u'&');
                value.assign(raw.substr(0, j));  // the text before the first entity as it is
                for (; j < raw.size(); ++j) {
                    if (raw[j] == u'&') {
                        // DecodeEntity moves j onto the ';' and the loop's ++j steps past it; an
                        // '&' that starts no known entity is kept as it is.
                        if (std::optional<char16_t> decoded = DecodeEntity(raw, j)) {
                            value.push_back(*decoded);
                            continue;
                        }
                    }
                    value.push_back(raw[j]);
                }
            }
            i = close;  // the word is kept: a name glued to this value joins it
            wordStart = close + 1;
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            // A blank starts a new word and forgets any glued runs.
            wordStart = i + 1;
            prevRun = gluedText = false;
            glued.clear();
        }
    }
    return count;
}

}  // namespace tq
