// TExtensionModule is a loaded web-server extension module: the shared library and its three
// entry points. The server owns one for its whole life; HttpExtensionProc may be called from
// any I/O thread at once, Load and Terminate only from the main thread.
#pragma once

#include <atomic>
#include <string>

#include "platform/isapi/Isapi.h"

namespace dorv::host {

class TExtensionModule {
 public:
  TExtensionModule() = default;
  TExtensionModule(const TExtensionModule&) = delete;
  TExtensionModule& operator=(const TExtensionModule&) = delete;
  ~TExtensionModule();

  // Loads the library, resolves the entry points and calls GetExtensionVersion.
  // On failure returns false with a message in *error.
  bool Load(const std::string& path, std::string* error);

  // Calls TerminateExtension once; the library stays mapped because module threads may
  // still be running code in it until the process ends.
  void Terminate(isapi::DWORD flags);

  isapi::DWORD HttpExtensionProc(isapi::ExtensionControlBlock* ecb) const { return proc_(ecb); }

  // Whether the module serves, and then its own metrics text in *text (empty from a module
  // without the GetExtensionMetrics export, which serves from Load to Terminate).
  bool Metrics(std::string* text) const;

  const std::string& Path() const { return path_; }      // absolute path of the library
  const std::string& Folder() const { return folder_; }  // installation folder, no trailing '/'
  const std::string& Description() const { return description_; }
  isapi::DWORD Version() const { return version_; }

 private:
  void* handle_ = nullptr;  // dlopen handle, never closed
  HttpExtensionProcFn proc_ = nullptr;
  TerminateExtensionFn terminate_ = nullptr;
  GetExtensionMetricsFn metrics_ = nullptr;  // null when the module has none
  std::atomic<bool> terminated_{false};
  std::string path_;
  std::string folder_;
  std::string description_;
  isapi::DWORD version_ = 0;
};

}  // namespace dorv::host
