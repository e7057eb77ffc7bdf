/*
 * Builds the TQError record chains that a scope publishes as the thread's error object. Raising
 * paths go through RecordText, which puts one new record in front of the text of the previous
 * error object, or through NullPointer, which starts a new chain. Publish wraps the text in a new
 * ErrorInfo, keeps it in errorInfo and sets it current. The Catch handlers move errorInfo and hr
 * into the catching scope, and Leave sets the object current again before returning hr.
 */
#include "diagnostics/tqcomexception.h"

#include "platform/crt/utf.h"

namespace tq {

namespace {

// name="value" and one blank; quotes in the value become apostrophes; an empty
// value leaves the attribute out.
void AppendAttr(std::u16string& out, std::u16string_view name, std::u16string_view value) {
    if (value.empty()) return;
    out += name;
    out += u"=\"";
    // ExtractDesc ends a value at the next double quote, so a quote inside the value would cut it
    // short.
    for (char16_t c : value) out.push_back(c == u'"' ? u'\'' : c);
    out += u"\" ";
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

}  // namespace

bool IsRecordText(std::u16string_view text) {
    return text.size() > 8 && IStartsWith(text, u"<TQError");
}

// Scans attributes, skipping blanks, the "<TQError " opener and "/>"; a name runs to the next '=',
// and its value runs from two past the '=' to the next quote. For <TQError Desc="Bad" HR="x"/> it
// returns "Bad"; when no Desc is found the result is empty.
std::u16string ExtractDesc(std::u16string_view text) {
    if (!IStartsWith(text, u"<TQError")) return std::u16string(text);
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        while (i < n && IsBlank(text[i])) ++i;
        if (i >= n) break;
        if (IStartsWith(text.substr(i), u"<TQError ")) {
            i += 9;
            while (i < n && IsBlank(text[i])) ++i;
            continue;
        }
        if (text.substr(i, 2) == u"/>") {
            i += 2;
            continue;
        }
        std::size_t eq = text.find(u'=', i);
        if (eq == std::u16string_view::npos) break;
        std::u16string_view name = text.substr(i, eq - i);
        std::size_t valueStart = eq + 2;  // over "=" and the opening quote
        // Keeps valueStart in range when '=' is the last character.
        if (valueStart > n) valueStart = n;
        std::size_t close = text.find(u'"', valueStart);
        std::size_t valueEnd = close == std::u16string_view::npos ? n : close;
        if (IEquals(name, u"Desc")) return std::u16string(text.substr(valueStart, valueEnd - valueStart));
        i = close == std::u16string_view::npos ? n : close + 1;
    }
    return {};
}

TQComException::TQComException(const char16_t* src, int level) : traceLevel(level), source(src) {
    if (source) Trace(traceLevel, '>', source);
}

void TQComException::Step(const char16_t* act) {
    activity = act;
    Trace(traceLevel, '.', activity);
}

// Every call drops errorInfo; only a failure fetches the thread's current object, so a later
// success forgets the earlier one.
void TQComException::Check(HRESULT result) {
    hr = result;
    errorInfo = nullptr;
    if (FAILED(result)) errorInfo = GetErrorInfo();
}

void TQComException::Reset() {
    hr = S_OK;
    errorInfo = nullptr;
    GetErrorInfo();
}

// The source is taken in this order: a non-empty override, the scope's source, the source of the
// object being replaced, else empty.
void TQComException::Publish(const std::u16string& text, const std::u16string* sourceOverride) {
    std::u16string src;
    if (sourceOverride && !sourceOverride->empty())
        src = *sourceOverride;
    else if (source)
        src = source;
    else if (errorInfo)
        src = errorInfo->Source();
    errorInfo = ErrorInfo::Create(std::move(src), text);
    SetErrorInfo(errorInfo);
}

// Does nothing while hr is not a failure. Provider records become one record each, joined by CR
// LF. Otherwise a description that is already record text is returned unchanged and unpublished,
// and any other description becomes one record whose Desc falls back to the message for hr.
std::u16string TQComException::Convert(const ErrorInfo* object) {
    if (!FAILED(hr)) return {};
    std::u16string src = object ? object->Source() : std::u16string();
    std::u16string text;
    if (object && !object->Records().empty()) {
        bool first = true;
        for (const ProviderErrorRecord& r : object->Records()) {
            std::u16string rec = u"<TQError ";
            AppendAttr(rec, u"Desc", r.description);
            AppendAttr(rec, u"Src",
                       r.source.empty() ? u"OLEDB Interface::" + StringFromGUID(r.iid) : r.source);
            AppendAttr(rec, u"HR", HrHex(r.hr));
            Trace(3, '!', rec.c_str());
            if (!first) text += u"\r\n";
            text += rec;
            first = false;
        }
    } else {
        std::u16string desc = object ? object->Description() : std::u16string();
        if (IsRecordText(desc)) return desc;
        text = u"<TQError ";
        AppendAttr(text, u"Desc", desc.empty() ? MessageForHr(hr) : desc);
        AppendAttr(text, u"Src", src);
        AppendAttr(text, u"HR", HrName(hr));
        text += u"/>";
    }
    Trace(3, '!', text.c_str());
    Publish(text, &src);
    return text;
}

// Uses given when it is a failure, else the scope's hr, so ThrowAt (given 0) relies on the last
// Check. The previous text is gathered before the success test; a non-record text over 8
// characters goes through Convert, which publishes on its own.
void TQComException::RecordText(const SourcePos* pos, HRESULT given, const std::u16string* message) {
    const HRESULT effective = FAILED(given) ? given : hr;

    ComPtr<ErrorInfo> previousObject = errorInfo;
    if (!previousObject) previousObject = GetErrorInfo();
    std::u16string previous = previousObject ? previousObject->Description() : std::u16string();
    if (previous.empty() && FAILED(hr)) previous = MessageForHr(hr);
    if (previous.size() > 8 && !IsRecordText(previous)) previous = Convert(previousObject.Get());

    if (!FAILED(effective)) return;
    if (pos) TraceAt(*pos, u"!!!! TQComException Error !!!!");

    std::u16string text;
    if (message) {
        text = *message;
    } else {
        // The default Desc is the previous chain's first Desc, or the previous text when it is not
        // a record. Failing both, it is the HRESULT's message, prefixed with the activity when one
        // is set.
        text = ExtractDesc(previous);
        if (text.empty()) {
            std::u16string m = MessageForHr(effective);
            text = activity ? FormatW(u"Error while %ls (%ls)", activity, m) : m;
        }
    }
    // The new record comes first and the received chain follows after CR LF. It carries no Src,
    // because Publish sets the source on the object.
    std::u16string record = u"<TQError ";
    AppendAttr(record, u"Desc", text);
    AppendAttr(record, u"Activity", activity ? std::u16string_view(activity) : std::u16string_view());
    AppendAttr(record, u"HR", HrName(effective));
    record += u"/>";
    Trace(3, '!', record.c_str());
    if (!previous.empty()) {
        record += u"\r\n";
        record += previous;
    }
    Publish(record, nullptr);
    hr = effective;
}

void TQComException::ThrowAt(const SourcePos& pos) {
    RecordText(&pos, 0, nullptr);
    throw *this;
}

void TQComException::ThrowAtText(const SourcePos& pos, const std::u16string& message) {
    RecordText(&pos, 0, &message);
    throw *this;
}

void TQComException::ThrowHr(HRESULT result) {
    RecordText(nullptr, result, nullptr);
    // Set even for a success code, in which case RecordText recorded nothing.
    hr = result;
    throw *this;
}

void TQComException::ThrowHrText(HRESULT result, const std::u16string& message) {
    RecordText(nullptr, result, &message);
    hr = result;
    throw *this;
}

void TQComException::ThrowAtHr(const SourcePos& pos, HRESULT result) {
    RecordText(&pos, result, nullptr);
    hr = result;
    throw *this;
}

void TQComException::ThrowAtHrText(const SourcePos& pos, HRESULT result, const std::u16string& message) {
    RecordText(&pos, result, &message);
    hr = result;
    throw *this;
}

void TQComException::EnsureRecord() {
    if (FAILED(hr) && errorInfo && IsRecordText(errorInfo->Description())) {
        SetErrorInfo(errorInfo);
        return;
    }
    // The local reference keeps the object alive while Publish, inside Convert, replaces
    // errorInfo.
    ComPtr<ErrorInfo> object = errorInfo;
    Convert(object.Get());
}

// An unnamed scope adds no record of its own; a named one adds one with its hr.
void TQComException::Throw() {
    if (!source && !activity)
        EnsureRecord();
    else
        RecordText(nullptr, 0, nullptr);
    throw *this;
}

void TQComException::CheckPointer(const void* pointer) {
    if (pointer) return;
    NullPointer(nullptr);
}

// Starts a fresh chain: the previous object is dropped, not appended, and hr becomes E_POINTER.
// With no message and no source, the Desc is left out.
void TQComException::NullPointer(const std::u16string* message) {
    std::u16string text;
    if (message)
        text = *message;
    else if (source)
        text = FormatW(u"Invalid pointer passed to method %ls", source);
    errorInfo = nullptr;
    GetErrorInfo();
    hr = E_POINTER;
    std::u16string record = u"<TQError ";
    AppendAttr(record, u"Desc", text);
    AppendAttr(record, u"Src", source ? std::u16string_view(source) : std::u16string_view());
    AppendAttr(record, u"Activity", activity ? std::u16string_view(activity) : std::u16string_view());
    AppendAttr(record, u"HR", HrName(hr));
    record += u"/>";
    Trace(3, '!', record.c_str());
    Publish(record, nullptr);
    throw *this;
}

void TQComException::CatchTQ(const SourcePos& pos, TQComException& caught) {
    // When both hold the same object there is nothing to take over, so only a trace is written.
    // Otherwise this scope takes the object and hr, leaving the caught scope with neither, and a
    // named scope prepends its own record.
    if (errorInfo && errorInfo == caught.errorInfo) {
        TraceAt(pos, u"~~~~ Caught TQComException ~~~~");
        return;
    }
    errorInfo = std::move(caught.errorInfo);
    caught.errorInfo = nullptr;
    hr = caught.hr;
    caught.hr = S_OK;
    if (source || activity) RecordText(nullptr, 0, nullptr);
}

void TQComException::CatchComError(const SourcePos& pos, const ComError& caught) {
    // Made current so that the fresh scope, which holds no object, picks it up through
    // GetErrorInfo as its previous chain.
    if (caught.ErrorInfoObject()) SetErrorInfo(caught.ErrorInfoObject());
    TQComException fresh;
    fresh.RecordText(&pos, caught.Error(), nullptr);
    // Set here because RecordText leaves hr at S_OK for a success code.
    fresh.hr = caught.Error();
    if (!errorInfo || errorInfo != fresh.errorInfo) {
        errorInfo = fresh.errorInfo;
        hr = fresh.hr;
        if (source || activity) RecordText(nullptr, 0, nullptr);
    } else {
        TraceAt(pos, u"~~~~ Caught TQComException ~~~~");
    }
}

void TQComException::CatchUnknown(const SourcePos& pos) {
    TraceAt(pos, u"!!!! Unhandled Exception !!!!");
    throw;
}

HRESULT TQComException::Leave() {
    // Made current again so that the caller can read the chain after the scope ends.
    if (errorInfo) SetErrorInfo(errorInfo);
    return hr;
}

}  // namespace tq
