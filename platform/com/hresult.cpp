/*
 * Turns errno values and HRESULTs into the Win32 codes and texts that error objects carry.
 * Win32FromErrno folds several errno values into one Win32 code. SystemMessage holds a fixed table
 * of messages and returns empty text for any other code. MessageForHr replaces that empty text
 * with an "Unknown error" line that shows the code. HrName gives symbolic names for a few common
 * codes and the hex form for the rest.
 */
#include "platform/com/hresult.h"

#include <cerrno>

#include "platform/crt/format.h"

namespace tq {

std::int32_t Win32FromErrno(int err) {
    // Zero stays zero, so a success passes through unchanged; every unlisted errno ends as
    // ERROR_GEN_FAILURE, the same code EIO gets.
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        // Permission failures and an attempt to open a directory as a file all read as access
        // denied.
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case ENOSPC:
        // A full quota reports as a full disk, while EFBIG gets the separate handle-disk-full
        // code.
        case EDQUOT:
            return ERROR_DISK_FULL;
        case EFBIG:
            return ERROR_HANDLE_DISK_FULL;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY:
        case ETXTBSY:
            return ERROR_BUSY;
        case EIO:
            return ERROR_GEN_FAILURE;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case EILSEQ:
            return ERROR_INVALID_DATA;
        default:
            return ERROR_GEN_FAILURE;
    }
}

std::u16string SystemMessage(HRESULT hr) {
    // Switching on the unsigned value lets the cases be written in the familiar 0x8… hex form of
    // each HRESULT instead of as negative numbers.
    switch (static_cast<std::uint32_t>(hr)) {
        case 0x00000000u:
            return u"The operation completed successfully.";
        case 0x80004001u:
            return u"Not implemented";
        case 0x80004002u:
            return u"No such interface supported";
        case 0x80004003u:
            return u"Invalid pointer";
        case 0x80004004u:
            return u"Operation aborted";
        case 0x80004005u:
            return u"Unspecified error";
        case 0x8000FFFFu:
            return u"Catastrophic failure";
        case 0x80070002u:
            return u"The system cannot find the file specified.";
        case 0x80070003u:
            return u"The system cannot find the path specified.";
        case 0x80070004u:
            return u"The system cannot open the file.";
        case 0x80070005u:
            return u"Access is denied.";
        case 0x80070008u:
            return u"Not enough memory resources are available to process this command.";
        case 0x8007000Du:
            return u"The data is invalid.";
        case 0x8007000Eu:
            return u"Not enough memory resources are available to complete this operation.";
        case 0x80070013u:
            return u"The media is write protected.";
        case 0x8007001Fu:
            return u"A device attached to the system is not functioning.";
        case 0x80070020u:
            return u"The process cannot access the file because it is being used by another process.";
        case 0x80070027u:
            return u"The disk is full.";
        case 0x80070050u:
            return u"The file exists.";
        case 0x80070057u:
            return u"The parameter is incorrect.";
        case 0x80070070u:
            return u"There is not enough space on the disk.";
        case 0x800700AAu:
            return u"The requested resource is in use.";
        case 0x800700CEu:
            return u"The filename or extension is too long.";
        case 0x8007010Bu:
            return u"The directory name is invalid.";
        case 0x800705B4u:
            return u"This operation returned because the timeout period expired.";
        case 0x80030005u:
            return u"Access Denied.";
        case 0x80030009u:
            return u"Invalid pointer error.";
        case 0x80030070u:
            return u"There is insufficient disk space to complete operation.";
        case 0x80020005u:
            return u"Type mismatch.";
        case 0x8002000Au:
            return u"Out of present range.";
        case 0x80040154u:
            return u"Class not registered";
        // Empty text is the signal MessageForHr tests for.
        default:
            return {};
    }
}

std::u16string MessageForHr(HRESULT hr) {
    std::u16string text = SystemMessage(hr);
    if (!text.empty()) return text;
    // The unsigned cast keeps a failure code from printing as a negative number; an unlisted
    // 0x80041234 gives "Unknown error 0x80041234".
    return FormatW(u"Unknown error 0x%0lX", static_cast<std::uint32_t>(hr));
}

std::u16string HrHex(HRESULT hr) {
    // Lowercase and with no padding, so 0x8007000E comes out as "0x8007000e".
    return FormatW(u"0x%lx", static_cast<std::uint32_t>(hr));
}

std::u16string HrName(HRESULT hr) {
    switch (static_cast<std::uint32_t>(hr)) {
        case 0x80004001u:
            return u"E_NOTIMPL";
        case 0x80004002u:
            return u"E_NOINTERFACE";
        case 0x80004003u:
            return u"E_POINTER";
        case 0x80004005u:
            return u"E_FAIL";
        case 0x8000FFFFu:
            return u"E_UNEXPECTED";
        case 0x80070005u:
            return u"E_ACCESSDENIED";
        case 0x8007000Eu:
            return u"E_OUTOFMEMORY";
        case 0x80070057u:
            return u"E_INVALIDARG";
        default:
            // A code without a symbolic name still yields text, so callers always get a non-empty
            // result.
            return HrHex(hr);
    }
}

}  // namespace tq
