// Thread services: the calling thread's id and a millisecond sleep. Safe from any thread.
#pragma once

#include <cstdint>

namespace dorv::os {

// The system's id of the calling thread (positive, unique among live threads).
uint32_t CurrentThreadId();
void Sleep(uint32_t milliseconds);

}  // namespace dorv::os
