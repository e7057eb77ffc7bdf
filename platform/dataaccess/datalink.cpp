#include "platform/dataaccess/datalink.h"

#include "platform/crt/format.h"
#include "platform/crt/utf.h"
#include "platform/dataaccess/keyvaluetext.h"

namespace tq::db {

namespace {

// Value text as it can be written back into an initialisation string.
std::u16string QuoteValue(const std::u16string& value) {
    if (!NeedsEnclosing(value, u";\"'")) return value;
    const char16_t q = (value.find(u'"') != std::u16string::npos && value.find(u'\'') == std::u16string::npos)
                           ? u'\''
                           : u'"';
    std::u16string out(1, q);
    for (char16_t c : value) {
        if (c == q) out += q;
        out += c;
    }
    out += q;
    return out;
}

}  // namespace

std::optional<std::u16string> InitProperties::Get(std::u16string_view key) const {
    for (const auto& [k, v] : items_)
        if (IEquals(k, key)) return v;
    return std::nullopt;
}

void InitProperties::Set(std::u16string key, std::u16string value) {
    for (auto& [k, v] : items_) {
        if (IEquals(k, key)) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(key), std::move(value));
}

namespace {

// A value may itself be a connection string ("Extended Properties" holds
// the ODBC one, with its own PWD): its secrets are masked too. A value that
// looks like one but cannot be read that way is masked as a whole: a segment
// without '=' in it may be a password typed without its key.
std::u16string MaskedValue(const std::u16string& value) {
    if (value.find(u'=') == std::u16string::npos) return QuoteValue(value);
    InitProperties inner;
    std::u16string error;
    if (!ParseInitString(value, inner, error)) return u"*****";
    bool secret = false;
    for (const auto& [k, v] : inner.Items()) secret |= IsSecretKey(k) || v.find(u'=') != std::u16string::npos;
    return secret ? QuoteValue(inner.ToMaskedString()) : QuoteValue(value);
}

}  // namespace

std::u16string InitProperties::ToMaskedString() const {
    std::u16string out;
    for (const auto& [k, v] : items_) {
        if (!out.empty()) out += u';';
        out += k;
        out += u'=';
        out += IsSecretKey(k) ? std::u16string(u"*****") : MaskedValue(v);
    }
    return out;
}

bool IsSecretKey(std::u16string_view key) {
    // Also "Jet OLEDB:Database Password", "Jet OLEDB:New Database Password".
    std::u16string lower;
    for (char16_t c : key) lower += AsciiLower(c);
    return lower == u"pwd" || lower.find(u"password") != std::u16string::npos;
}

bool ParseInitString(std::u16string_view s, InitProperties& properties, std::u16string& error) {
    static constexpr KeyValueSyntax kSyntax{
        u"\"'",
        u"\"'",
        u"",
        true,
        u"the quoted value that begins at position %llu has no closing quote.",
        u"unexpected text after a quoted value at position %llu.",
        u"a value without a key at position %llu.",
    };
    properties = InitProperties();
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    if (!ReadKeyValueText(s, kSyntax, pairs, error)) return false;
    for (auto& [key, value] : pairs) properties.Set(std::move(key), std::move(value));
    return true;
}

}  // namespace tq::db
