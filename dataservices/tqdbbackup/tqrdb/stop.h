// Stopping a backup or a restore under way: a signal (SIGINT, SIGTERM,
// SIGHUP) or the wizard's Stop ends the job through its failure path. The
// engine looks between rows and steps (ThrowIfStopped), and the data source
// is interrupted for the statement or lock wait under way (StopHook).
#pragma once

#include <string>

#include "diagnostics/tqcomexception.h"
#include "platform/crt/interrupt.h"
#include "platform/dataaccess/dataaccess.h"

namespace tq {

// Raises the stop in ex when one was asked for.
inline void ThrowIfStopped(TQComException& ex) {
    if (const int signal = PendingInterrupt()) ex.ThrowHr(E_ABORT, u"Stopped by %hs", InterruptName(signal));
}

// While it lives, a stop interrupts what dataSource is doing, and the
// signals are noted instead of ending the program.
class StopHook {
  public:
    explicit StopHook(db::IDataSource* dataSource)
        : hook_([dataSource] {
              if (dataSource) dataSource->Interrupt();
          }) {}

  private:
    InterruptScope signals_;
    InterruptHook hook_;
};

}  // namespace tq
