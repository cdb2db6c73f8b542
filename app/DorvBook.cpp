// The DorvBook web-server extension module. The units register their classes when the library
// is loaded (uMain its main form, DorvServerController its controller); this main block then runs
// the framework's ISAPI start routine. The three exports are the framework's entry points; a
// fourth gives the host the module's metrics.
#include "platform/isapi/Isapi.h"
#include "platform/web/IsapiApp.h"

namespace {

// Runs after every unit's registration: those run with an explicit, earlier init priority.
__attribute__((constructor)) void DorvBookMain() { dorv::StartWebModule(); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) isapi::BOOL GetExtensionVersion(
    isapi::HseVersionInfo* version) {
  return dorv::IsapiGetExtensionVersion(version);
}

__attribute__((visibility("default"))) isapi::DWORD HttpExtensionProc(
    isapi::ExtensionControlBlock* ecb) {
  return dorv::IsapiHttpExtensionProc(ecb);
}

__attribute__((visibility("default"))) isapi::BOOL TerminateExtension(isapi::DWORD flags) {
  return dorv::IsapiTerminateExtension(flags);
}

__attribute__((visibility("default"))) isapi::BOOL GetExtensionMetrics(char* buffer,
                                                                     isapi::DWORD* size) {
  return dorv::IsapiGetExtensionMetrics(buffer, size);
}

}  // extern "C"
