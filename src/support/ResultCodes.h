#pragma once
#include <cstdint>

// Every operation reports an unsigned 32-bit result: 0 is success, Win32 and
// COM errors pass through unchanged, our own failures carry 0xE0 in the top byte.
typedef uint32_t WBRESULT;

constexpr WBRESULT WB_OK = 0;
constexpr WBRESULT ERR_OUT_OF_MEMORY = 0xE0600002u;
constexpr WBRESULT ERR_INVALID_DATA = 0xE0600003u;
constexpr WBRESULT ERR_BUFFER_OVERFLOW = 0xE0600004u;
constexpr WBRESULT ERR_BUFFER_TOO_SMALL = 0xE0600005u;
constexpr WBRESULT ERR_SIGNATURE_INVALID = 0xE0600006u;
constexpr WBRESULT ERR_INVALID_PARAMETER = 0xE0600007u;
constexpr WBRESULT ERR_NOT_FOUND = 0xE0600008u;
constexpr WBRESULT ERR_UNSUPPORTED_ALGORITHM = 0xE0600013u;
constexpr WBRESULT ERR_OPEN_FAILED = 0xE0600015u;
constexpr WBRESULT ERR_TOOL_FAILED = 0xE0600016u;  // a system tool ran and reported failure (exit code logged)
// The journal of an interrupted run with rollback could not be followed or
// completed: it stays for an administrator, and no new run with rollback starts.
constexpr WBRESULT ERR_JOURNAL_PENDING = 0xE0600017u;
// The package's bytes do not match the checksum it carries: a damaged or cut download.
constexpr WBRESULT ERR_PACKAGE_DAMAGED = 0xE0600018u;
// A folder stands where a file is to be written.
constexpr WBRESULT ERR_FOLDER_IN_THE_WAY = 0xE0600019u;
constexpr WBRESULT ERR_CANCELLED = 0xE0603007u;
constexpr WBRESULT ERR_XML_ATTRIBUTE_NOT_FOUND = 0xE0607003u;
constexpr WBRESULT ERR_XML_PARSE = 0xE0609000u;
constexpr WBRESULT ERR_XML_ELEMENT_NOT_FOUND = 0xE0609001u;
constexpr WBRESULT ERR_GENERAL_FAILURE = 0xE0FFFFFFu;

// Packs library, function and reason into one last-error value (cryptographic layer).
constexpr uint32_t PackLastError(uint32_t library, uint32_t function, uint32_t reason) {
    return (library << 24) | ((function & 0xFFFu) << 12) | (reason & 0xFFFu);
}
