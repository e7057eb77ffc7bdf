// Result codes of the COM-style calls: 32-bit signed, negative means failure.
#pragma once

#include <cstdint>
#include <string>

namespace tq {

using HRESULT = std::int32_t;

constexpr HRESULT MakeHr(std::uint32_t v) {
    return static_cast<HRESULT>(v);
}

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002);
constexpr HRESULT E_POINTER = MakeHr(0x80004003);
constexpr HRESULT E_ABORT = MakeHr(0x80004004);
constexpr HRESULT E_FAIL = MakeHr(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);

constexpr HRESULT STG_E_ACCESSDENIED = MakeHr(0x80030005);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHr(0x80030009);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHr(0x80030070);

constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005);
constexpr HRESULT DISP_E_OVERFLOW = MakeHr(0x8002000A);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154);

constexpr HRESULT DB_S_ENDOFROWSET = MakeHr(0x00040EC6);
constexpr HRESULT DB_S_ERRORSOCCURRED = MakeHr(0x00040EDA);
constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHr(0x80040E14);
constexpr HRESULT DB_E_ERRORSOCCURRED = MakeHr(0x80040E21);
constexpr HRESULT DB_E_INTEGRITYVIOLATION = MakeHr(0x80040E2F);
constexpr HRESULT DB_E_NOTABLE = MakeHr(0x80040E37);
constexpr HRESULT DB_E_NOTSUPPORTED = MakeHr(0x80040E53);
constexpr HRESULT DB_SEC_E_AUTH_FAILED = MakeHr(0x80040E4D);
constexpr HRESULT DB_E_CANTCONVERTVALUE = MakeHr(0x80040E07);
constexpr HRESULT DB_E_OBJECTOPEN = MakeHr(0x80040E05);

// Win32 error codes the system maps its errno values to.
constexpr std::int32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::int32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::int32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr std::int32_t ERROR_ACCESS_DENIED = 5;
constexpr std::int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::int32_t ERROR_INVALID_DATA = 13;
constexpr std::int32_t ERROR_WRITE_PROTECT = 19;
constexpr std::int32_t ERROR_WRITE_FAULT = 29;
constexpr std::int32_t ERROR_READ_FAULT = 30;
constexpr std::int32_t ERROR_GEN_FAILURE = 31;
constexpr std::int32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::int32_t ERROR_HANDLE_DISK_FULL = 39;
constexpr std::int32_t ERROR_NOT_SUPPORTED = 50;
constexpr std::int32_t ERROR_FILE_EXISTS = 80;
constexpr std::int32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::int32_t ERROR_DISK_FULL = 112;
constexpr std::int32_t ERROR_BUSY = 170;
constexpr std::int32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::int32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr std::int32_t ERROR_DIRECTORY = 267;
constexpr std::int32_t ERROR_TIMEOUT = 1460;

// A positive Win32 code becomes 0x8007xxxx; zero or an HRESULT already negative
// passes unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(std::int32_t code) {
    return code <= 0 ? code
                     : static_cast<HRESULT>((static_cast<std::uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

// The Win32 code that matches an errno value (ENOENT -> ERROR_FILE_NOT_FOUND,
// EACCES -> ERROR_ACCESS_DENIED, ...); 0 stays 0.
std::int32_t Win32FromErrno(int err);
inline HRESULT HresultFromErrno(int err) {
    return HRESULT_FROM_WIN32(Win32FromErrno(err));
}

// The system message for an HRESULT (what FormatMessageW gives), without the
// final line end; empty when the system has none.
std::u16string SystemMessage(HRESULT hr);

// SystemMessage, or "Unknown error 0x%0lX" with the HRESULT in upper-case hex.
std::u16string MessageForHr(HRESULT hr);

// The HR attribute text of an error record: a name from the table of common
// HRESULTs, else "0x" and lower-case hexadecimal without leading zeros.
std::u16string HrName(HRESULT hr);

// "0x" and lower-case hexadecimal, never a name.
std::u16string HrHex(HRESULT hr);

}  // namespace tq
