#pragma once
// Engine start and stop: the process-wide registry of files, the object pools, the collation-map
// cache and the default session live from StartEngine to StopEngine.

#include <string>

namespace dorv {

class TDataSession;

// The engine's installation settings: the file named by the environment variable DORV_CONFIG,
// else /etc/dorv/dorv.ini. Section [engine]: EncryptionKey = 64 hexadecimal digits, the key of
// encrypted tables (keep the file readable by the engine's user only).
inline constexpr const char* kEngineConfigVariable = "DORV_CONFIG";
inline constexpr const char* kDefaultEngineConfigPath = "/etc/dorv/dorv.ini";

// Reads the settings file; a missing file leaves the defaults. A key that is not 64 hexadecimal
// digits is refused with an error naming the file.
void LoadEngineSettings(const std::string& path);

// Once per process; a second call does nothing. Loads the installation settings first.
void StartEngine();
// Frees the default session and the globals, in reverse order.
void StopEngine();
bool EngineStarted();
// The default session; DORV_NOTINITIALIZED when the engine is not started.
TDataSession& DefaultSession();

}  // namespace dorv
