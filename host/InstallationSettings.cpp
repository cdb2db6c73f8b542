/*
 * Reduces the configured encoding to one of two fixed charset names; any value but utf-8, in
 * whatever case, gives windows-1252.
 */
#include "host/InstallationSettings.h"

#include <INIReader.h>

#include "host/HttpText.h"

namespace dorv::host {

std::string BookTextCharset(const std::string& iniFile) {
  INIReader reader(iniFile);
  if (reader.ParseError() != 0) return "windows-1252";
  std::string encoding = reader.Get("book", "encoding", "windows-1252");
  return EqualsIgnoreCase(encoding, "utf-8") ? "utf-8" : "windows-1252";
}

}  // namespace dorv::host
