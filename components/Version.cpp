/*
 * The version macros are expanded here, inside the library, not in the caller.
 */
#include "components/Version.h"

#include <dorv/version.h>

namespace dorv {

TLibraryVersion LibraryVersion() {
  return {DORV_VERSION_MAJOR, DORV_VERSION_MINOR, DORV_VERSION_PATCH, DORV_VERSION_STRING};
}

}  // namespace dorv
