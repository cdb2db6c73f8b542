#pragma once
// A shell command opens a table exclusively to change it and shared to read it; while another
// process has the table open the other way, the open fails at once with 11013. The shell waits
// instead: it tries the open again after a short pause that grows to a tenth of a second, until
// the table is free or the wait set with --wait has passed. So commands that change a table run
// one after the other, and a reader opens the table only between two of them: it sees every
// command's changes whole or not at all. One process runs one command: the setting is not guarded.

#include <functional>
#include <string>

namespace dorv::tools {

inline constexpr double kDefaultTableWaitSeconds = 30;

// Seconds a command waits for a table in use; 0 fails at once.
void SetTableWait(double seconds);
double TableWait();

// Runs `open` again while it fails because another process has the table open, for up to
// TableWait() seconds. Every other failure passes on at once. When the wait ends, the failure
// passes on as an error that says how long the shell waited. `open` must change nothing when it
// fails that way.
void WaitForTable(const std::function<void()>& open);

}  // namespace dorv::tools
