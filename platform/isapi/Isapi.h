// The web-server extension interface between the host server and the DorvBook module.
// The host fills an ExtensionControlBlock per request and calls HttpExtensionProc; the module
// answers through the callbacks in the block. The layout is the C ABI both sides are built
// against; the module exports the three entry points with C linkage.
#pragma once

#include <cstdint>

namespace isapi {

using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using HCONN = void*;

constexpr DWORD kExtensionVersion = (8u << 16) | 0u;  // major 8, minor 0
constexpr int kMaxDescriptionLength = 256;

// HttpExtensionProc results.
constexpr DWORD HSE_STATUS_SUCCESS = 1;
constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
constexpr DWORD HSE_STATUS_PENDING = 3;  // the module completes later with HSE_REQ_DONE_WITH_SESSION
constexpr DWORD HSE_STATUS_ERROR = 4;

// ServerSupportFunction requests.
constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;  // buffer: absolute URL text
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;     // buffer: status text; data type: header lines
constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;        // completes a pending request; buffer:
                                                      // DWORD* holding an HSE_STATUS_* value
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016;

// TerminateExtension flags.
constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 1;
constexpr DWORD HSE_TERM_MUST_UNLOAD = 2;

struct HseVersionInfo {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[kMaxDescriptionLength];
};

// Status line and header block for HSE_REQ_SEND_RESPONSE_HEADER_EX.
// pszHeader holds "Name: value\r\n" lines and ends with an empty line.
struct HseSendHeaderExInfo {
  const char* pszStatus;  // for example "200 OK"
  const char* pszHeader;
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
};

struct ExtensionControlBlock {
  DWORD cbSize;
  DWORD dwVersion;
  HCONN ConnID;
  DWORD dwHttpStatusCode;
  char lpszLogData[80];
  char* lpszMethod;
  char* lpszQueryString;  // raw, undecoded, without '?'
  char* lpszPathInfo;     // decoded path below the module's URL prefix
  char* lpszPathTranslated;
  DWORD cbTotalBytes;     // content length announced by the client
  DWORD cbAvailable;      // bytes of content already in lpbData
  unsigned char* lpbData;
  char* lpszContentType;

  // Copies a server variable (HTTP_*, REMOTE_ADDR, SERVER_NAME, URL, ...) into the buffer;
  // *size is the buffer size in and the length with its terminating zero out.
  BOOL (*GetServerVariable)(HCONN conn, const char* name, void* buffer, DWORD* size);
  // Appends bytes to the response body; *bytes is the length in and the length written out.
  BOOL (*WriteClient)(HCONN conn, const void* buffer, DWORD* bytes, DWORD reserved);
  // Reads content beyond cbAvailable; *size is the buffer size in and the length read out.
  BOOL (*ReadClient)(HCONN conn, void* buffer, DWORD* size);
  BOOL (*ServerSupportFunction)(HCONN conn, DWORD request, void* buffer, DWORD* size,
                                DWORD* dataType);
};

}  // namespace isapi

extern "C" {
using GetExtensionVersionFn = isapi::BOOL (*)(isapi::HseVersionInfo* version);
using HttpExtensionProcFn = isapi::DWORD (*)(isapi::ExtensionControlBlock* ecb);
using TerminateExtensionFn = isapi::BOOL (*)(isapi::DWORD flags);
// Optional fourth export, GetExtensionMetrics: copies the module's own metrics (lines of the
// Prometheus text format) into the buffer; *size is the buffer size in and the length with its
// terminating zero out. A too small buffer gets the needed size and FALSE; a module that does
// not serve (not started, or stopping) sets *size to 0 and returns FALSE.
using GetExtensionMetricsFn = isapi::BOOL (*)(char* buffer, isapi::DWORD* size);
}
