// The server's view of the bytes the HTTP library reads from plain connections. The library
// reads each connection with recv(2) and offers no hook of its own, so the server defines recv
// itself (the library's calls bind to the executable's definition before the C library's): a
// descriptor with a filter registered is read through the filter, every other one goes straight
// to the C library. A filter is registered when the library starts a connection and removed
// before the library closes the descriptor; it runs on the daemon thread serving the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dorv::host {

class TReceiveFilter {
 public:
  // Stands in for recv(fd, buffer, length, flags) on a registered descriptor.
  virtual ssize_t Receive(int fd, void* buffer, std::size_t length, int flags) = 0;

 protected:
  ~TReceiveFilter() = default;
};

// Sizes the descriptor table by the process's descriptor limit; call once before any filter is
// registered. False when the C library's recv cannot be found.
bool StartReceiveFilters();
// False when the descriptor lies beyond the table (the connection must not be served then).
bool AddReceiveFilter(int fd, TReceiveFilter* filter);
// Removes the filter if it is still the one registered for the descriptor.
void RemoveReceiveFilter(int fd, TReceiveFilter* filter);

// The C library's recv, past every filter.
ssize_t SystemReceive(int fd, void* buffer, std::size_t length, int flags);

}  // namespace dorv::host
