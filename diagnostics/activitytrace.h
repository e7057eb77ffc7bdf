// The activity trace: structured Enter, step and error lines, filtered by
// level, each begun by a fixed marker and delivered piece by piece to an
// attachable sink. Nothing attaches a sink in normal use; tests and
// diagnostics sessions may.
#pragma once

#include <mutex>

#include "platform/crt/format.h"

namespace tq {

// Where a failure was raised or caught; only ever printed in trace lines.
struct SourcePos {
    const char* file = nullptr;
    int line = 0;
};

#define TQ_HERE (::tq::SourcePos{__FILE__, __LINE__})

class itqTraceSink {
  public:
    virtual void Write(const char16_t* text) = 0;

  protected:
    ~itqTraceSink() = default;
};

class ActivityTrace {
  public:
    // The process's trace, made on first use.
    static ActivityTrace& Get();

    int Threshold() const { return threshold_; }
    void SetThreshold(int level) { threshold_ = level; }
    const char16_t* Marker() const { return marker_; }
    itqTraceSink* Sink() const { return sink_; }
    void SetSink(itqTraceSink* sink) { sink_ = sink; }

    // kind: '>' Enter, '<' Leave, '.' step, '!' error record, 'a' library message.
    void Trace(int level, char kind, const char16_t* text);
    void TraceAt(const SourcePos& pos, const char16_t* text);

  private:
    ActivityTrace() = default;
    void Piece(const char16_t* text);

    int threshold_ = 1;
    char16_t marker_[18] = u"&TQCE&";
    itqTraceSink* sink_ = nullptr;
};

inline void Trace(int level, char kind, const char16_t* text) {
    ActivityTrace::Get().Trace(level, kind, text);
}
inline void TraceAt(const SourcePos& pos, const char16_t* text) {
    ActivityTrace::Get().TraceAt(pos, text);
}

}  // namespace tq
