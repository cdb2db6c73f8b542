#include "platform/os/OsLibrary.h"

#include <dlfcn.h>

namespace dorv::os {

void* LibrarySymbol(const char* library, const char* symbol) {
  // dlopen counts references and answers the loaded library again; the handle is never closed.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  return handle ? dlsym(handle, symbol) : nullptr;
}

}  // namespace dorv::os
