#pragma once
// The lock bytes of a table's files. Every lock lies far beyond the data, so locks never get in
// the way of reads and writes, and every attempt is non-blocking: waiting is a bounded loop of
// attempts and short sleeps, so a lock held forever elsewhere ends in an error, never a hang.
//
//   data file   record lock of slot n   4,294,967,294 - n    1 byte
//   data file   write lock              4,294,967,295        1 byte
//   index/BLOB  write lock              4,294,901,759        65,536 bytes
//   index/BLOB  read lock, token t      4,294,967,295 - t    1 byte (inside the write range)

#include <cstdint>

#include "engine/storage/FileHandler.h"

namespace dorv {

inline constexpr int64_t kDataWriteLockOffset = 4'294'967'295LL;
inline constexpr int64_t kRecordLockBase = 4'294'967'294LL;
inline constexpr int64_t kRangeWriteLockOffset = 4'294'901'759LL;
inline constexpr int64_t kRangeWriteLockLength = 65'536;
inline constexpr int64_t kReadLockBase = 4'294'967'295LL;
inline constexpr int kLockAttempts = 32'767;
inline constexpr uint32_t kLockRetrySleepMs = 3;

// How often and how long the read, write and transaction locks retry. Process-wide; tests
// shorten it so that a conflict ends quickly.
struct TLockRetryPolicy {
  int Attempts = kLockAttempts;
  uint32_t SleepMs = kLockRetrySleepMs;
};
TLockRetryPolicy& LockRetryPolicy();

// One attempt each.
bool LockRecordByte(TFileHandler& dataFile, int32_t slot);
bool UnlockRecordByte(TFileHandler& dataFile, int32_t slot);

// Up to 32,767 attempts with 3 ms sleeps.
bool DataWriteLock(TFileHandler& dataFile);
bool DataWriteUnlock(TFileHandler& dataFile);
bool RangeWriteLock(TFileHandler& file);
bool RangeWriteUnlock(TFileHandler& file);
// Takes a read lock on a random byte of the range (a new one after each failure); the token
// names the byte for the unlock.
bool RangeReadLock(TFileHandler& file, uint16_t& token);
bool RangeReadUnlock(TFileHandler& file, uint16_t token);

}  // namespace dorv
