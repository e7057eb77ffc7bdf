/*
 * Implements the process-wide activity trace. Trace writes one marked line for each kind of entry
 * when its level passes the threshold. TraceAt writes a "file(line) : text" line. Each piece goes
 * to the attached sink separately, and nothing is written while no sink is attached.
 */
#include "diagnostics/activitytrace.h"

#include "platform/crt/utf.h"

namespace tq {

ActivityTrace& ActivityTrace::Get() {
    static ActivityTrace trace;  // creation is thread-safe
    return trace;
}

void ActivityTrace::Piece(const char16_t* text) {
    if (sink_ && text) sink_->Write(text);
}

void ActivityTrace::Trace(int level, char kind, const char16_t* text) {
    // Levels at or below the threshold are dropped: with the default threshold 1, only level 2 and
    // up are written.
    if (level <= threshold_) return;
    Piece(marker_);
    switch (kind) {
        case '>':
            Piece(u" >>>> Enter ");
            Piece(text);
            Piece(u"()\n");
            break;
        case '<':
            Piece(u" <<<< Leave ");
            Piece(text);
            Piece(u"()\n");
            break;
        case '.':
            Piece(u" ....      ");
            Piece(text);
            Piece(u"\n");
            break;
        case '!':
            Piece(u" !!!! ");
            Piece(text);
            Piece(u"\n");
            break;
        case 'a': {
            Piece(u" .... ATL: ");
            Piece(text);
            std::size_t n = WLen(text);
            // A library message keeps its own newline; one is added only when the text is empty or
            // does not already end in one.
            if (n == 0 || text[n - 1] != u'\n') Piece(u"\n");
            break;
        }
        default:
            break;
    }
}

void ActivityTrace::TraceAt(const SourcePos& pos, const char16_t* text) {
    // TraceAt ignores the threshold and writes no marker; a position with no file name writes
    // nothing.
    if (!pos.file || !*pos.file) return;
    std::u16string file = Widen(pos.file);
    Piece(file.c_str());
    Piece(u"(");
    std::u16string line = FormatW(u"%d", pos.line);
    Piece(line.c_str());
    Piece(u") : ");
    if (text) Piece(text);
    Piece(u"\n");
}

}  // namespace tq
