#include "host/ReceiveHook.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace dorv::host {
namespace {

using TRecv = ssize_t (*)(int, void*, std::size_t, int);

TRecv gSystemRecv = nullptr;
// One slot per descriptor; written before the library uses a descriptor and cleared before it
// closes it, read by the daemon threads.
std::unique_ptr<std::atomic<TReceiveFilter*>[]> gFilters;
std::size_t gFilterSlots = 0;

}  // namespace

bool StartReceiveFilters() {
  if (gFilters != nullptr) return gSystemRecv != nullptr;
  gSystemRecv = reinterpret_cast<TRecv>(dlsym(RTLD_NEXT, "recv"));
  // A descriptor past the table is refused service; the limit is rarely above a million.
  constexpr std::size_t kMostSlots = std::size_t{1} << 20;
  rlimit limit{};
  std::size_t slots = kMostSlots;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kMostSlots)
    slots = static_cast<std::size_t>(limit.rlim_cur);
  gFilters = std::make_unique<std::atomic<TReceiveFilter*>[]>(slots);  // all null
  gFilterSlots = slots;
  return gSystemRecv != nullptr;
}

bool AddReceiveFilter(int fd, TReceiveFilter* filter) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= gFilterSlots) return false;
  gFilters[fd].store(filter, std::memory_order_release);
  return true;
}

void RemoveReceiveFilter(int fd, TReceiveFilter* filter) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= gFilterSlots) return;
  gFilters[fd].compare_exchange_strong(filter, nullptr, std::memory_order_acq_rel);
}

ssize_t SystemReceive(int fd, void* buffer, std::size_t length, int flags) {
  if (gSystemRecv != nullptr) return gSystemRecv(fd, buffer, length, flags);
  return static_cast<ssize_t>(syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
}

}  // namespace dorv::host

// The definition the HTTP library's calls bind to.
extern "C" ssize_t recv(int fd, void* buffer, std::size_t length, int flags) {
  using namespace dorv::host;
  if (fd >= 0 && static_cast<std::size_t>(fd) < gFilterSlots) {
    if (TReceiveFilter* filter = gFilters[fd].load(std::memory_order_acquire))
      return filter->Receive(fd, buffer, length, flags);
  }
  return SystemReceive(fd, buffer, length, flags);
}
