/*
 * Recognizes commands of the form "SELECT columns FROM table rest", splitting out the column
 * names, table name and any trailing text, and counts ? parameter markers outside quotes. The
 * parse works on trimmed views and accepts only plain, quoted or bracketed names, qualified by
 * dots, in the column list and table position.
 */
#include "platform/dataaccess/odbc/odbcselect.h"

#include "platform/crt/utf.h"

namespace tq::db::odbc {

namespace {

bool IsIdentifierChar(char16_t c) {
    // Any unit at or above 0x80 counts as part of an identifier, so non-ASCII names pass.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c == u'#' || c >= 0x80;
}

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A name as written in SQL: a plain identifier, or one in double quotes or
// brackets, optionally qualified by dots.
bool IsSqlName(std::u16string_view s) {
    if (s.empty()) return false;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == u'"' || s[i] == u'[') {
            const char16_t close = s[i] == u'"' ? u'"' : u']';
            const std::size_t end = s.find(close, i + 1);
            // An unterminated or empty quoted part ("" or []) is not a name.
            if (end == std::u16string_view::npos || end == i + 1) return false;
            i = end + 1;
        } else {
            const std::size_t start = i;
            while (i < s.size() && IsIdentifierChar(s[i])) ++i;
            if (i == start) return false;
        }
        if (i == s.size()) return true;
        if (s[i] != u'.') return false;
        ++i;
    }
    // Reached only after a trailing dot, so "a." is rejected while "s.t" passes.
    return false;
}

}  // namespace

bool ParseSimpleSelect(std::u16string_view sql, SimpleSelect& out) {
    sql = Trim(sql);
    while (!sql.empty() && sql.back() == u';') sql = Trim(sql.substr(0, sql.size() - 1));
    // The keyword must be followed by a blank, so "SELECTa" fails.
    if (!IStartsWith(sql, u"SELECT") || sql.size() < 7 || !IsBlank(sql[6])) return false;
    std::size_t from = std::u16string_view::npos;
    // The first blank-FROM-blank after the keyword is taken; FROM must be followed by at least a
    // blank.
    for (std::size_t i = 6; i + 5 < sql.size(); ++i) {
        if (IsBlank(sql[i]) && IStartsWith(sql.substr(i + 1), u"FROM") && IsBlank(sql[i + 5])) {
            from = i;
            break;
        }
    }
    if (from == std::u16string_view::npos) return false;
    const std::u16string_view list = Trim(sql.substr(6, from - 6));
    // "*" leaves the column list as it was; otherwise each comma-separated entry must be a bare
    // name, so expressions and aliases such as "a AS b" fail the parse.
    if (list != u"*") {
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = list.find(u',', start);
            const std::u16string_view col =
                Trim(list.substr(start, comma == std::u16string_view::npos ? comma : comma - start));
            if (!IsSqlName(col)) return false;
            out.columns.emplace_back(col);
            if (comma == std::u16string_view::npos) break;
            start = comma + 1;
        }
    }
    // The table name runs to the first blank; everything after, trimmed, goes to rest: "SELECT a,
    // b FROM s.t WHERE id = ?" gives columns a and b, table s.t, rest "WHERE id = ?".
    std::u16string_view tail = Trim(sql.substr(from + 5));
    std::size_t end = 0;
    while (end < tail.size() && !IsBlank(tail[end])) ++end;
    if (!IsSqlName(tail.substr(0, end))) return false;
    out.table.assign(tail.substr(0, end));
    out.rest.assign(Trim(tail.substr(end)));
    return true;
}

std::size_t CountParameterMarkers(std::u16string_view sql) {
    std::size_t count = 0;
    char16_t quote = 0;
    // A quote closes only on the same character; a doubled quote closes and reopens, so "a =
    // 'it''s?' AND b = ?" counts 1.
    for (char16_t c : sql) {
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'?') {
            ++count;
        }
    }
    return count;
}

}  // namespace tq::db::odbc
