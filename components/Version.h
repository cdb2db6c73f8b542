#pragma once
// The version the library itself was built as. An application compiled against one set of
// headers (DORV_VERSION_* in <dorv/version.h>) and run against a library of the same major
// version reads the library's own version here.

namespace dorv {

struct TLibraryVersion {
  int Major;
  int Minor;
  int Patch;
  const char* Text;  // "MAJOR.MINOR.PATCH"
};

TLibraryVersion LibraryVersion();

}  // namespace dorv
