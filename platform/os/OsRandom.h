// The process's pseudo-random source, seeded once from the system; safe from any thread.
#pragma once

#include <cstdint>

namespace dorv::os {

// A number in 0 ... range - 1 (0 when range is 0).
uint32_t Random(uint32_t range);
// Restarts the sequence from a fixed seed (repeatable runs).
void Randomize(uint32_t seed);

}  // namespace dorv::os
