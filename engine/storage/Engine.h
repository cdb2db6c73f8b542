#pragma once
// Engine start and stop: the process-wide registry of files, the object pools, the collation-map
// cache and the default session live from StartEngine to StopEngine.

namespace dorv {

class TDataSession;

// Once per process; a second call does nothing.
void StartEngine();
// Frees the default session and the globals, in reverse order.
void StopEngine();
bool EngineStarted();
// The default session; DORV_NOTINITIALIZED when the engine is not started.
TDataSession& DefaultSession();

}  // namespace dorv
