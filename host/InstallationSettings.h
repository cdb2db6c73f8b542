// What the host takes from the installation's settings file, DorvBook.ini beside the module.
#pragma once

#include <string>

namespace dorv::host {

// The charset of the book's page texts: the [book] encoding of `iniFile`, "windows-1252" when
// the file or the setting is missing, as for the module.
std::string BookTextCharset(const std::string& iniFile);

}  // namespace dorv::host
