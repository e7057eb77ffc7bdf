/*
 * Splits "key=value;" text into ordered pairs in one forward scan, with a KeyValueSyntax supplying
 * the enclosing characters, the characters a key may not hold, and the error messages.
 * TrimKeyValueBlanks and NeedsEnclosing apply the same blank rule as the reader, so a writer that
 * encloses exactly when NeedsEnclosing says so produces text that reads back unchanged. Error
 * messages carry only 1-based positions.
 */
#include "platform/dataaccess/keyvaluetext.h"

#include "platform/crt/format.h"

namespace tq::db {

bool IsKeyValueBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Blanks and byte order marks may be mixed at the front: " \xFEFF key" becomes "key" when
// dropByteOrderMark is set.
std::u16string_view TrimKeyValueBlanks(std::u16string_view text, bool dropByteOrderMark) {
    while (!text.empty() &&
           (IsKeyValueBlank(text.front()) || (dropByteOrderMark && text.front() == u'\xFEFF')))
        text.remove_prefix(1);
    while (!text.empty() && IsKeyValueBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A value such as " a" must be enclosed, because read bare it would be trimmed to "a".
bool NeedsEnclosing(std::u16string_view value, std::u16string_view specials) {
    return value.find_first_of(specials) != std::u16string_view::npos ||
           (!value.empty() && (IsKeyValueBlank(value.front()) || IsKeyValueBlank(value.back())));
}

bool ReadKeyValueText(std::u16string_view s, const KeyValueSyntax& syntax,
                      std::vector<std::pair<std::u16string, std::u16string>>& pairs, std::u16string& error) {
    // Pairs are appended as they are read, so after a failure pairs holds those read before the
    // error.
    pairs.clear();
    error.clear();
    const auto trim = [&](std::u16string_view t) { return TrimKeyValueBlanks(t, syntax.dropsByteOrderMark); };
    const auto at = [](std::size_t position) { return static_cast<unsigned long long>(position + 1); };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Blanks and empty pairs between the pairs.
        while (i < n && (IsKeyValueBlank(s[i]) || s[i] == u';')) ++i;
        if (i >= n) break;
        const std::size_t keyStart = i;
        while (i < n && s[i] != u'=' && s[i] != u';') ++i;
        std::u16string key(trim(s.substr(keyStart, i - keyStart)));
        if (i >= n || s[i] != u'=') {
            error = FormatW(
                u"the pair that begins at position %llu has no '=' (it is not shown: it may hold "
                u"a password).",
                at(keyStart));
            return false;
        }
        // An empty key ("=x") or one holding a refused character is rejected only after '=' has
        // been found.
        if (key.empty() || key.find_first_of(syntax.keyRefuses) != std::u16string::npos) {
            error = FormatW(syntax.badKey, at(keyStart));
            return false;
        }
        ++i;  // '='
        while (i < n && IsKeyValueBlank(s[i])) ++i;
        std::u16string value;
        // Only the first non-blank character after '=' can open an enclosed value, so "a=x{y}" is
        // read as the bare value "x{y}".
        const std::size_t opener = i < n ? syntax.openers.find(s[i]) : std::u16string_view::npos;
        if (opener != std::u16string_view::npos) {
            const char16_t close = syntax.closers[opener];
            const std::size_t openAt = i++;
            bool closed = false;
            while (i < n) {
                if (s[i] == close) {
                    // A doubled closer stands for one: with braces, "{a}}b}" yields "a}b".
                    if (i + 1 < n && s[i + 1] == close) {
                        value += close;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += s[i++];
            }
            if (!closed) {
                error = FormatW(syntax.unclosed, at(openAt));
                return false;
            }
            while (i < n && IsKeyValueBlank(s[i])) ++i;
            // After the closer, only blanks may come before ';' or the end: "{a} b" fails at the
            // position of "b".
            if (i < n && s[i] != u';') {
                error = FormatW(syntax.textAfterEnclosed, at(i));
                return false;
            }
        } else {
            const std::size_t valueStart = i;
            while (i < n && s[i] != u';') ++i;
            // A bare value runs to the next ';', so it can never hold one.
            value.assign(trim(s.substr(valueStart, i - valueStart)));
        }
        pairs.emplace_back(std::move(key), std::move(value));
        // Runs of ';' are skipped at the top of the loop, so "a=1;;b=2" gives two pairs, and a
        // final "a=" gives ("a", "").
        if (i < n) ++i;  // ';'
    }
    return true;
}

}  // namespace tq::db
