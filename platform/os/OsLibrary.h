// Functions of a system library looked up when first needed, so that a process that never uses
// the library does not load it at start. Safe from any thread.
#pragma once

namespace dorv::os {

// The address of `symbol` in the shared library `library` (a soname such as "libz.so.1"), loading
// the library on the first call; null when either is missing. The library stays loaded.
void* LibrarySymbol(const char* library, const char* symbol);

}  // namespace dorv::os
