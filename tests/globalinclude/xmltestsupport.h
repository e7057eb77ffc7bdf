// Shared by the XML writer and reader tests.
#pragma once

#include <string>

#include "diagnostics/tqcomexception.h"
#include "platform/com/errorinfo.h"
#include "platform/crt/utf.h"
#include "support/tempfolder.h"

namespace tq::test {

// The message of the thread's current error object (its first Desc), taken
// and cleared.
inline std::u16string TakeErrorMessage() {
    ComPtr<ErrorInfo> info = GetErrorInfo();
    return info ? ExtractDesc(info->Description()) : u"(no error object)";
}

// A file's text as written: byte order mark removed, UTF-8 decoded, line ends
// left as they are on disk.
inline std::u16string FileText(const std::string& path) {
    std::string bytes = ReadBytes(path);
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return Utf8ToUtf16(bytes);
}

}  // namespace tq::test
