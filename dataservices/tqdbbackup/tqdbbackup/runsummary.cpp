/*
 * Builds the JSON Lines record of a job and writes it out. JobSummaryJson lays the fields out in a
 * fixed order, sending texts through AppendText (null when empty, else AppendJsonString) and
 * counts through AppendCount. AppendJsonString checks the UTF-8 with DecodeChar and escapes with
 * EscapedInJson. SummaryWriter keeps one descriptor: Open sets it, WriteLine uses it, and the
 * destructor closes it unless it is a standard stream.
 */
#include "dataservices/tqdbbackup/tqdbbackup/runsummary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "platform/crt/files.h"
#include "platform/crt/format.h"

namespace tq {

namespace {

// The length of the well-formed UTF-8 character at text[i] and its code
// point, or 0 when the bytes there are not one (a stray or truncated byte,
// an overlong form, a surrogate, a code above U+10FFFF).
std::size_t DecodeChar(std::string_view text, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = byte(0);
    std::size_t len = 0;
    char32_t min = 0;
    // Leads 0xC0 and 0xC1 are left out because every two-byte form they start is overlong; leads
    // above 0xF4 can only start codes past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // is refused without reading past it.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        // For C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9, which passes the 0x80
        // minimum, so the length is 2.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    // min refuses overlong forms: E0 80 80 decodes to 0, which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Characters that are valid in a JSON string but that change how a line
// reads when it is shown (a line break to a script, text turned around).
bool EscapedInJson(char32_t cp) {
    return cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F || cp == 0x061C ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendText(std::string& out, const std::string& text) {
    if (text.empty())
        out += "null";
    else
        AppendJsonString(out, text);
}

void AppendCount(std::string& out, long long value) {
    // Any negative value, not only -1, is written as null.
    out += value < 0 ? std::string("null") : std::to_string(value);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // DEL is escaped along with the C0 controls, in lowercase hex.
                    if (c < 0x20 || c == 0x7F)
                        out += FormatA("\\u%04x", static_cast<unsigned>(c));
                    else
                        out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = DecodeChar(text, i, cp);
        // Only one byte is passed over, so decoding starts again at the next byte: a truncated E2
        // 82 at the end of the text gives two U+FFFD escapes.
        if (len == 0) {
            out += "\\ufffd";
            ++i;
        } else if (EscapedInJson(cp)) {
            out += FormatA("\\u%04x", static_cast<unsigned>(cp));
            i += len;
        } else {
            // Valid characters are copied as their own bytes, so the output stays UTF-8.
            out.append(text.substr(i, len));
            i += len;
        }
    }
    out.push_back('"');
}

std::string JobSummaryJson(const JobSummary& job) {
    std::string out = "{\"command\":";
    AppendText(out, job.command);
    out += ",\"workspace\":";
    AppendText(out, job.workspace);
    out += ",\"file\":";
    AppendText(out, job.file);
    out += ",\"bytes\":";
    AppendCount(out, job.bytes);
    out += ",\"rows\":";
    AppendCount(out, job.rows);
    out += ",\"blobs\":";
    AppendCount(out, job.blobs);
    out += ",\"seconds\":";
    // JSON has no infinity or NaN; a time that is not one is not known.
    out +=
        std::isfinite(job.seconds) && job.seconds >= 0 ? FormatA("%.3f", job.seconds) : std::string("null");
    // The exit code and the warnings are always written as numbers, never as null.
    out += FormatA(",\"exit_code\":%d,\"warnings\":%d,\"error\":", job.exitCode, job.warnings);
    AppendText(out, job.error);
    out += ",\"sha256\":";
    AppendText(out, job.sha256);
    out.push_back('}');
    return out;
}

SummaryWriter::~SummaryWriter() {
    // Descriptors 0 to 2 are never closed, so a writer opened on "-" leaves standard output open.
    if (fd_ > 2) ::close(fd_);
}

int SummaryWriter::Open(std::u16string_view target) {
    if (target == u"-") {
        fd_ = 1;
        return 0;
    }
    std::string path;
    if (const int rc = ToNativePath(target, path)) return rc;
    // O_APPEND puts each write at the file's end as it is at that moment; the mode 0666 is reduced
    // by the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    fd_ = fd;
    return 0;
}

int SummaryWriter::WriteLine(std::string_view jsonObject) {
    if (fd_ < 0) return EBADF;
    std::string line(jsonObject);
    line.push_back('\n');
    // What the program printed on standard output before goes first.
    if (fd_ == 1) std::fflush(stdout);
    // write may take fewer bytes than asked for, and the loop goes on from where it stopped; a
    // call cut short by a signal before it wrote anything is retried.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace tq
