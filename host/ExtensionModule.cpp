/*
 * Maps the module's library into the process, starts it through its version call, and later shuts
 * it down or asks it for metrics. Load comes first because it fills the entry points the other
 * methods call, and the header's HttpExtensionProc calls proc_ unchecked. Terminate sets a flag
 * after which Metrics reports that the module no longer serves.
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
  // The resolved path is absolute, so a '/' is always found: "/opt/m/x.so" gives "/opt/m", while
  // "/x.so" gives an empty string, which becomes "/".
  folder_ = path_.substr(0, path_.rfind('/'));
  if (folder_.empty()) folder_ = "/";
  // RTLD_NOW makes an unresolved function fail here, not in the middle of a request.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = "cannot load the module " + path_ + ": " + (why ? why : "unknown error");
    return false;
  }
  auto version = reinterpret_cast<GetExtensionVersionFn>(dlsym(handle_, "GetExtensionVersion"));
  proc_ = reinterpret_cast<HttpExtensionProcFn>(dlsym(handle_, "HttpExtensionProc"));
  terminate_ = reinterpret_cast<TerminateExtensionFn>(dlsym(handle_, "TerminateExtension"));
  metrics_ = reinterpret_cast<GetExtensionMetricsFn>(dlsym(handle_, "GetExtensionMetrics"));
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
  if (terminated_ || proc_ == nullptr) return;
  terminated_ = true;
  if (terminate_ != nullptr) terminate_(flags);
}

bool TExtensionModule::Metrics(std::string* text) const {
  text->clear();
  if (proc_ == nullptr || terminated_) return false;
  if (metrics_ == nullptr) return true;
  std::string buffer(16 * 1024, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    isapi::DWORD size = static_cast<isapi::DWORD>(buffer.size());
    if (metrics_(buffer.data(), &size)) {
      // The size counts the terminating zero, so 6 for "hello" keeps 5 characters.
      buffer.resize(size > 0 && size <= buffer.size() ? size - 1 : 0);
      buffer.resize(std::strlen(buffer.c_str()));
      *text = std::move(buffer);
      return true;
    }
    // A size above the buffer's is the size needed: 40000 against 16384 allocates 40000 and asks
    // again, three calls at most.
    if (size <= buffer.size() || size > (16u << 20)) return false;  // not serving, or absurd
    buffer.assign(size, '\0');
  }
  return false;
}

}  // namespace dorv::host
