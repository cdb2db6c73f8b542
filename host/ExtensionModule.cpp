/*
 * Binds a web-server extension module to the server: finds the library, loads it, resolves its
 * entry points and lets it accept or refuse to start. Load has to succeed before the first
 * request, because HttpExtensionProc calls through proc_ without a check. Terminate ends the
 * module's work but leaves the library mapped.
 */
#include "host/ExtensionModule.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>

namespace dorv::host {

TExtensionModule::~TExtensionModule() = default;

bool TExtensionModule::Load(const std::string& path, std::string* error) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    *error = "cannot find the module " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = resolved;
  folder_ = path_.substr(0, path_.rfind('/'));
  // A library directly under the root, such as "/m.so", leaves an empty string before its only
  // slash.
  if (folder_.empty()) folder_ = "/";
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a request.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the module " + path_ + ": " + (why ? why : "unknown error");
    return false;
  }
  auto version = reinterpret_cast<GetExtensionVersionFn>(dlsym(handle_, "GetExtensionVersion"));
  proc_ = reinterpret_cast<HttpExtensionProcFn>(dlsym(handle_, "HttpExtensionProc"));
  terminate_ = reinterpret_cast<TerminateExtensionFn>(dlsym(handle_, "TerminateExtension"));
  if (version == nullptr || proc_ == nullptr) {
    *error = "the module " + path_ + " does not export GetExtensionVersion and HttpExtensionProc";
    return false;
  }
  isapi::HseVersionInfo info{};
  if (!version(&info)) {
    *error = "the module " + path_ + " refused to start (GetExtensionVersion failed; see " +
             path_.substr(0, path_.rfind('.')) + ".err)";
    return false;
  }
  info.lpszExtensionDesc[isapi::kMaxDescriptionLength - 1] = '\0';
  description_ = info.lpszExtensionDesc;
  version_ = info.dwExtensionVersion;
  return true;
}

void TExtensionModule::Terminate(isapi::DWORD flags) {
  // Without proc_ no module was resolved, so there is nothing to end.
  if (terminated_ || proc_ == nullptr) return;
  terminated_ = true;
  if (terminate_ != nullptr) terminate_(flags);
}

}  // namespace dorv::host
