/*
 * Parses one flat JSON object back into a JobSummary. ReadJobSummaryJson walks the line with
 * Reader, a cursor whose methods skip blanks, take one token and move past it. It expects '{',
 * then key and value pairs split by ',', then '}' with only blanks after. String values go to the
 * text fields, and numbers go through Count and SmallNumber to the figures. Fields are assigned as
 * they are read, so after a failure job may already hold some of them.
 */
#include "dataservices/tqdbbackup/tqdbbackup/runsummaryreader.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace tq {

namespace {

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    // A line end is not a blank here, so an object spread over several lines is refused.
    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r')) ++at_;
    }
    bool Take(char c) {
        SkipBlanks();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool AtEnd() {
        SkipBlanks();
        return at_ == text_.size();
    }
    bool Peek(char c) {
        SkipBlanks();
        return at_ < text_.size() && text_[at_] == c;
    }
    bool Word(std::string_view word) {
        SkipBlanks();
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // Unescaped bytes at or above 0x80 are copied as they are; only controls below 0x20 are
    // refused.
    bool String(std::string& out) {
        out.clear();
        if (!Take('"')) return false;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) return false;
            switch (const char e = text_[at_++]) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    char32_t cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        char32_t low = 0;
                        if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        // A low surrogate with no high one before it has no code point.
                        return false;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    bool Number(double& value) {
        SkipBlanks();
        const std::size_t start = at_;
        // The scan is greedy over the characters a number can hold, and strtod must then use them
        // all: "1e" and "1.5.2" are refused, and so is "1e400", which overflows to infinity.
        while (at_ < text_.size() &&
               std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos)
            ++at_;
        if (at_ == start) return false;
        const std::string digits(text_.substr(start, at_ - start));
        char* end = nullptr;
        value = std::strtod(digits.c_str(), &end);
        return end == digits.c_str() + digits.size() && std::isfinite(value);
    }

  private:
    bool Hex4(char32_t& cp) {
        if (at_ + 4 > text_.size()) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            cp <<= 4;
            if (c >= '0' && c <= '9')
                cp |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                cp |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                cp |= static_cast<char32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    static void AppendUtf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // For U+00E9: 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// A count as JobSummary keeps it; one out of range is not known.
long long Count(double value) {
    // 9.0e18 stays under LLONG_MAX (about 9.22e18), so the cast is defined. A fraction is cut
    // toward zero (12.7 gives 12), and a negative count becomes -1, the "not known" mark.
    return value >= 0 && value < 9.0e18 ? static_cast<long long>(value) : -1;
}

int SmallNumber(double value) {
    // The bounds lie well inside int's range; 3.9 gives 3, -2.5 gives -2, and anything outside
    // them gives -1.
    return value > -1.0e9 && value < 1.0e9 ? static_cast<int>(value) : -1;
}

}  // namespace

bool ReadJobSummaryJson(std::string_view line, JobSummary& job) {
    Reader reader(line);
    if (!reader.Take('{')) return false;
    // "{}" is accepted and leaves job untouched.
    if (reader.Take('}')) return reader.AtEnd();
    do {
        std::string key;
        if (!reader.String(key) || !reader.Take(':')) return false;
        // continue jumps to the loop's condition, so the next pair still needs a ',' before it;
        // booleans are passed over just like null.
        if (reader.Word("null") || reader.Word("true") || reader.Word("false")) continue;
        if (reader.Peek('"')) {
            std::string value;
            if (!reader.String(value)) return false;
            // A key that appears twice keeps its last value.
            if (key == "command")
                job.command = value;
            else if (key == "workspace")
                job.workspace = value;
            else if (key == "file")
                job.file = value;
            else if (key == "error")
                job.error = value;
            else if (key == "sha256")
                job.sha256 = value;
            // A string under any other key is read and then dropped.
            continue;
        }
        double value = 0;
        // A nested object or array fails here, because '{' and '[' are not number characters.
        if (!reader.Number(value)) return false;
        if (key == "bytes")
            job.bytes = Count(value);
        else if (key == "rows")
            job.rows = Count(value);
        else if (key == "blobs")
            job.blobs = Count(value);
        else if (key == "seconds")
            job.seconds = value;
        else if (key == "exit_code")
            job.exitCode = SmallNumber(value);
        else if (key == "warnings")
            job.warnings = SmallNumber(value);
    } while (reader.Take(','));
    return reader.Take('}') && reader.AtEnd();
}

}  // namespace tq
