/*
 * Recognises the plain "SELECT columns FROM table" shape with a small tokenizer, and counts "?"
 * markers. Tokenizer walks the text once, giving words, quoted names, one-character punctuation
 * and other tokens, each with its offsets. ReadName joins dotted names from those tokens.
 * ReadSelectShape drives both and fills SelectShape with offsets into the statement once its final
 * blanks and semicolons are cut.
 */
#include "platform/dataaccess/selectshape.h"

#include "platform/crt/utf.h"

namespace tq::db {

namespace {

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}
bool IsWordStart(char16_t c) {
    // Any UTF-16 unit past ASCII counts as a letter, so non-Latin names and surrogate halves stay
    // inside a word.
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 0x80;
}
bool IsWordPart(char16_t c) {
    return IsWordStart(c) || (c >= u'0' && c <= u'9') || c == u'$' || c == u'#';
}

struct Token {
    enum class Kind { End, Word, Quoted, Punct, Other } kind = Kind::End;
    std::u16string text;  // the name, unquoted, for words and quoted names
    std::size_t start = 0, end = 0;
};

class Tokenizer {
  public:
    explicit Tokenizer(std::u16string_view s) : s_(s) {}

    Token Next() {
        while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
        Token t;
        t.start = i_;
        // At the end of the text the token stays End, with start and end both equal to the text's
        // length.
        if (i_ < s_.size()) Read(t);
        t.end = i_;
        return t;
    }

  private:
    void Read(Token& t) {
        const char16_t c = s_[i_];
        if (IsWordStart(c)) {
            while (i_ < s_.size() && IsWordPart(s_[i_])) ++i_;
            t.kind = Token::Kind::Word;
            t.text.assign(s_.substr(t.start, i_ - t.start));
            return;
        }
        if (c == u'"' || c == u'`' || c == u'[') {
            const char16_t close = c == u'[' ? u']' : c;
            for (++i_; i_ < s_.size(); ++i_) {
                if (s_[i_] != close) {
                    t.text += s_[i_];
                } else if (close != u']' && i_ + 1 < s_.size() && s_[i_ + 1] == close) {
                    t.text += close;  // a doubled quote stands for one
                    ++i_;
                } else {
                    ++i_;
                    t.kind = Token::Kind::Quoted;
                    return;
                }
            }
            // An unclosed quote consumes the rest of the text and gives Other, which IsName does
            // not accept.
            t.kind = Token::Kind::Other;  // no closing quote
            return;
        }
        ++i_;
        t.text.assign(1, c);
        t.kind = (c == u',' || c == u'.' || c == u'*') ? Token::Kind::Punct : Token::Kind::Other;
    }

    std::u16string_view s_;
    std::size_t i_ = 0;
};

bool IsName(const Token& t) {
    return t.kind == Token::Kind::Word || t.kind == Token::Kind::Quoted;
}
bool IsKeyword(const Token& t, std::u16string_view word) {
    return t.kind == Token::Kind::Word && IEquals(t.text, word);
}
bool IsPunct(const Token& t, char16_t c) {
    return t.kind == Token::Kind::Punct && t.text.size() == 1 && t.text[0] == c;
}

// Reads a name, its parts separated by dots, starting at t; t is left at
// the token after it, end just past the name.
bool ReadName(std::u16string_view sql, Tokenizer& tk, Token& t, SqlName& name, std::size_t& end) {
    while (true) {
        if (!IsName(t)) return false;
        if (!name.parts.empty()) name.written += u'.';
        // written takes the raw slice with its quotes kept, while parts gets the unquoted text:
        // dbo."My T" gives the parts dbo and My T.
        name.written += sql.substr(t.start, t.end - t.start);
        name.parts.push_back(std::move(t.text));
        end = t.end;
        t = tk.Next();
        // A dot must be followed by a name, so "t.*" fails at the "*", which is punctuation.
        if (!IsPunct(t, u'.')) return true;
        t = tk.Next();
    }
}

// The statement without the blanks and semicolons that end it.
std::u16string_view Statement(std::u16string_view s) {
    while (!s.empty() && (IsBlank(s.back()) || s.back() == u';')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool SelectShape::RestStartsWith(std::u16string_view word) const {
    return IsKeyword(Tokenizer(rest).Next(), word);
}

SelectForm ReadSelectShape(std::u16string_view sql, SelectShape& shape) {
    shape = SelectShape();
    sql = Statement(sql);
    Tokenizer tk(sql);
    Token t = tk.Next();
    if (!IsKeyword(t, u"SELECT")) return SelectForm::Other;
    t = tk.Next();
    if (IsPunct(t, u'*')) {
        shape.listEnd = t.end;
        t = tk.Next();
    } else {
        while (true) {
            // A FROM where a column is expected, as in "SELECT FROM t", is not a select list.
            if (IsKeyword(t, u"FROM")) return SelectForm::Other;
            SqlName column;
            // listEnd follows the last name read: in "SELECT a, b FROM t" it becomes 11, just past
            // "b".
            if (!ReadName(sql, tk, t, column, shape.listEnd)) return SelectForm::Other;
            shape.columns.push_back(std::move(column));
            if (!IsPunct(t, u',')) break;
            t = tk.Next();
        }
    }
    if (!IsKeyword(t, u"FROM")) return SelectForm::Other;
    t = tk.Next();
    SqlName table;
    std::size_t tableEnd = 0;
    // A table that is not a name, such as a parenthesised subquery, still counts as a recognised
    // list.
    if (!ReadName(sql, tk, t, table, tableEnd)) return SelectForm::List;
    // After the table only the end or a word may come: "FROM a, b" gives List, and "FROM t AS x"
    // gives SingleTable with rest "AS x".
    if (t.kind != Token::Kind::End && t.kind != Token::Kind::Word) return SelectForm::List;
    shape.table = std::move(table);
    // rest begins at the token after the table, so its leading blanks are dropped; its trailing
    // ones were cut by Statement.
    shape.rest.assign(sql.substr(t.start));
    shape.end = sql.size();
    return SelectForm::SingleTable;
}

std::size_t CountParameterMarkers(std::u16string_view sql) {
    std::size_t count = 0;
    char16_t quote = 0;
    for (char16_t c : sql) {
        if (quote) {
            // A doubled quote closes and reopens the literal, so in 'it''s ?' the "?" stays inside
            // and is not counted.
            if (c == quote) quote = 0;
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'?') {
            ++count;
        }
    }
    return count;
}

}  // namespace tq::db
