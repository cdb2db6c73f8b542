// The framework's ISAPI application: the start routine that a module runs when it is loaded, and
// the three extension entry points the module exports. Requests are served on the server's pool:
// HttpExtensionProc queues the control block and returns HSE_STATUS_PENDING; the pool thread
// answers through the block's callbacks and completes with HSE_REQ_DONE_WITH_SESSION. The
// application object is process-wide; the web server calls the entry points in the usual order
// (GetExtensionVersion once, then requests, then TerminateExtension).
#pragma once

#include <string>

#include "platform/isapi/Isapi.h"

namespace dorv {

class TWebServer;

// Largest request body the framework reads; a larger one is answered with 413.
constexpr std::size_t kMaxRequestContent = 16u << 20;

// The start routine: refuses to run when the code was not loaded as a library ("ISAPI version
// must be a library."), creates the server module for the registered controller and prepares it
// to receive requests. Any exception is appended as one line to the module's ".err" file.
void StartWebModule();
// StartWebModule for a given module file, for a caller that knows how it was loaded.
void StartWebModuleFor(const std::string& moduleFile, bool loadedAsLibrary);

// The file the calling code was loaded from (the shared library or the program).
std::string ModuleFileName();
// True when the code of this framework runs from a shared library rather than the program.
bool LoadedAsLibrary();
// Appends "Error: " + message + CR LF to `errFile`, creating it when absent.
void AppendErrorLine(const std::string& errFile, const std::string& message);

// The running server, or null before a successful start and after termination.
TWebServer* IsapiServer();

isapi::BOOL IsapiGetExtensionVersion(isapi::HseVersionInfo* version);
isapi::DWORD IsapiHttpExtensionProc(isapi::ExtensionControlBlock* ecb);
isapi::BOOL IsapiTerminateExtension(isapi::DWORD flags);
// GetExtensionMetrics: the server module's metrics text (see Isapi.h for the buffer rules).
isapi::BOOL IsapiGetExtensionMetrics(char* buffer, isapi::DWORD* size);

}  // namespace dorv
