/*
 * Turns slot numbers and tokens into byte offsets and locks those bytes through TFileHandler.
 * Record locks and all unlocks are tried once, while the data write lock and the range locks go
 * through Retry. A reader must keep its token, because the unlock computes the same offset from
 * it.
 */
#include "engine/storage/TableLocks.h"

#include "platform/os/OsRandom.h"
#include "platform/os/OsThread.h"

namespace dorv {

namespace {

template <typename Attempt>
bool Retry(Attempt attempt) {
  const TLockRetryPolicy policy = LockRetryPolicy();
  for (int i = 0; i < policy.Attempts; ++i) {
    if (attempt()) return true;
    os::Sleep(policy.SleepMs);
  }
  return false;
}

uint16_t RandomToken() {
  // Token 0 would name byte 4,294,967,295, just past the write range; 1 to 65,535 stay inside it,
  // so a writer's lock meets every reader's.
  const uint32_t t = os::Random(65536);
  return static_cast<uint16_t>(t == 0 ? 1 : t);
}

}  // namespace

TLockRetryPolicy& LockRetryPolicy() {
  static TLockRetryPolicy policy;
  return policy;
}

bool LockRecordByte(TFileHandler& dataFile, int32_t slot) {
  return dataFile.LockRegion(1, kRecordLockBase - slot);
}

bool UnlockRecordByte(TFileHandler& dataFile, int32_t slot) {
  return dataFile.UnlockRegion(1, kRecordLockBase - slot);
}

bool DataWriteLock(TFileHandler& dataFile) {
  return Retry([&] { return dataFile.LockRegion(1, kDataWriteLockOffset); });
}

bool DataWriteUnlock(TFileHandler& dataFile) { return dataFile.UnlockRegion(1, kDataWriteLockOffset); }

bool RangeWriteLock(TFileHandler& file) {
  return Retry([&] { return file.LockRegion(kRangeWriteLockLength, kRangeWriteLockOffset); });
}

bool RangeWriteUnlock(TFileHandler& file) {
  return file.UnlockRegion(kRangeWriteLockLength, kRangeWriteLockOffset);
}

bool RangeReadLock(TFileHandler& file, uint16_t& token) {
  return Retry([&] {
    // After success the caller's token is the one whose byte was locked.
    token = RandomToken();
    return file.LockRegion(1, kReadLockBase - token);
  });
}

bool RangeReadUnlock(TFileHandler& file, uint16_t token) {
  return file.UnlockRegion(1, kReadLockBase - token);
}

}  // namespace dorv
