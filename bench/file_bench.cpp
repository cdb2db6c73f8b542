// File layer costs: appends to memory and disk files, whole-file copies and lock round trips.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/storage/FileHandler.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsThread.h"

namespace {

using dorv::TFileHandler;
using dorv::TFileList;

// The directory and the base name are joined without a separator, so TempDirectory has to end in
// one. The thread id keeps files of different running threads apart.
std::string TempName(const std::string& base) {
  return dorv::os::TempDirectory() + "dorv-bench-" + std::to_string(dorv::os::CurrentThreadId()) +
         "-" + base;
}

// The storage kind and the name are set before CreateFile, which needs both to create the right
// file.
void Prepare(TFileHandler& handler, const std::string& name, bool inMemory) {
  handler.SetInMemory(inMemory);
  handler.SetFileName(name);
  handler.CreateFile();
}

// Appends 4 MiB in records of state.range(0) bytes, starting from an empty file each time.
void BM_Append(benchmark::State& state, bool inMemory) {
  const int32_t record = static_cast<int32_t>(state.range(0));
  // 4,194,304 bytes, which means 65,536 writes at 64 bytes and 1,024 at 4096. The registered sizes
  // divide the total exactly, so the byte count reported below is exact.
  const int64_t total = 4 << 20;
  std::vector<char> bytes(static_cast<size_t>(record), 'r');
  const std::string name = inMemory ? "bench.DAT" : TempName("append.DAT");
  TFileHandler handler;
  Prepare(handler, name, inMemory);
  for (auto _ : state) {
    handler.Seek(dorv::kSeekFromStart, 0);
    // The zero-length write at position 0 empties the file. Without it, later iterations would
    // overwrite existing data and no longer measure appends.
    handler.WriteBlock(nullptr, 0);
    for (int64_t done = 0; done < total; done += record) handler.WriteBlock(bytes.data(), record);
  }
  state.SetBytesProcessed(state.iterations() * total);
  // The handler is closed before its file is deleted, so that a disk run leaves nothing behind in
  // the temporary directory.
  handler.Close();
  handler.DeleteFile();
}
BENCHMARK_CAPTURE(BM_Append, memory, true)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK_CAPTURE(BM_Append, disk, false)->Arg(512)->Arg(4096);

// Copies a 16 MiB file to a backup in 64 KiB chunks.
void BM_Copy(benchmark::State& state, bool inMemory) {
  const int64_t total = 16 << 20;
  std::vector<char> bytes(1 << 20, 'c');
  const std::string name = inMemory ? "copy.DAT" : TempName("copy.DAT");
  const std::string backup = inMemory ? "copy.DBK" : TempName("copy.DBK");
  TFileHandler handler;
  Prepare(handler, name, inMemory);
  // Sixteen writes of 1 MiB build the source file before timing starts.
  for (int64_t done = 0; done < total; done += static_cast<int64_t>(bytes.size())) {
    handler.WriteBlock(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  for (auto _ : state) {
    handler.CopyToFile(backup, 100, nullptr, nullptr);
    // The backup is deleted in each iteration so that the next copy creates it anew; this deletion
    // is part of the measured time.
    TFileList::Global().DeleteSharedFile(backup, inMemory);
  }
  state.SetBytesProcessed(state.iterations() * total);
  handler.Close();
  handler.DeleteFile();
}
BENCHMARK_CAPTURE(BM_Copy, memory, true);
BENCHMARK_CAPTURE(BM_Copy, disk, false);

// One record lock taken and released, as a cursor does around each update.
void BM_LockUnlock(benchmark::State& state, bool inMemory) {
  const std::string name = inMemory ? "lock.DAT" : TempName("lock.DAT");
  TFileHandler handler;
  Prepare(handler, name, inMemory);
  for (auto _ : state) {
    // The lock and the unlock take the same arguments, so the region is free again when the next
    // iteration asks for it. Their results are kept alive but not checked.
    benchmark::DoNotOptimize(handler.LockRegion(1, 4294967294LL));
    benchmark::DoNotOptimize(handler.UnlockRegion(1, 4294967294LL));
  }
  handler.Close();
  handler.DeleteFile();
}
BENCHMARK_CAPTURE(BM_LockUnlock, memory, true);
BENCHMARK_CAPTURE(BM_LockUnlock, disk, false);

}  // namespace

BENCHMARK_MAIN();
