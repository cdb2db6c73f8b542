#pragma once
// Start and stop of the table components: StartComponents creates the process-wide SessionList
// and the "Default" session (it starts the engine when it is first activated); StopComponents
// frees every session still registered, the default one last, and so stops the engine.

namespace dorv {

inline constexpr const char* kDefaultSessionName = "Default";

// Once per process; a second call does nothing.
void StartComponents();
void StopComponents();
bool ComponentsStarted();

}  // namespace dorv
