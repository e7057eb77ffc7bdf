// Data-link files ("Workspace.udl").
//
// A data-link file is UTF-16LE with a byte order mark (UTF-8 and plain ASCII
// are accepted too): an "[oledb]" line, ";" comment lines, and one line with
// the initialisation string (datalink.h). The data-link service of
// dataaccess.h (CreateDataInitialize) reads them this way.
#pragma once

#include <string>

#include "platform/com/hresult.h"

namespace tq::db {

// Reads a data-link file and returns its initialisation string. Failures
// leave an error object naming the file (never its content).
HRESULT ReadDataLinkFile(const std::u16string& path, std::u16string& initString);

}  // namespace tq::db
