#pragma once
// TDataSession is an engine session: it owns the directories (databases) it works in and holds
// the settings the storage engine reads (private directory, passwords for encrypted tables,
// lock retry policy, buffer limits). One session, with its directories and table objects, is used
// by one thread at a time; sharing between sessions goes through the file registry and the
// byte-range locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/Journal.h"

namespace dorv {

class TDataDirectory;

// The durability new sessions start with (kDefaultDurability until changed); the shell sets it
// from its --durability option. Safe from any thread.
TDurability ProcessDurability();
void SetProcessDurability(TDurability value);

// The five cache limits; the session components copy their own values over these.
struct TBufferLimits {
  int32_t DataBufferBytes = 16'384;
  int32_t DataBufferCount = 8'192;
  int32_t IndexBufferBytes = 16'384;
  int32_t BlobBufferBytes = 32'768;
  int32_t BlobBufferCount = 8'192;
};

class TDataSession {
 public:
  explicit TDataSession(bool serverSide = false);
  ~TDataSession();

  TDataSession(const TDataSession&) = delete;
  TDataSession& operator=(const TDataSession&) = delete;

  // The directory object for a database name and folder, shared by reference count. The name
  // "Memory" (any case) is the in-memory database.
  TDataDirectory* OpenDirectory(const std::string& databaseName, const std::string& directory);
  void CloseDirectory(TDataDirectory* directory);
  size_t DirectoryCount() const { return directories_.size(); }

  // The private directory when set, else the startup directory.
  std::string GetPrivateDir() const;
  void SetPrivateDir(const std::string& dir);
  const std::string& StartupDir() const { return startupDir_; }

  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  bool HasPassword(const std::string& password) const;
  const std::vector<std::string>& Passwords() const { return passwords_; }

  bool ServerSide() const { return serverSide_; }
  uint16_t ProgressSteps() const { return progressSteps_; }
  void SetProgressSteps(uint16_t value) { progressSteps_ = value; }
  // Percent of progress between two reports of a long operation.
  int32_t ProgressStepPercent() const { return progressSteps_ == 0 ? 100 : 100 / progressSteps_; }
  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value) { forceBufferFlush_ = value; }
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value) { strictChangeDetection_ = value; }
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value) { lockRetryCount_ = value; }
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value) { lockWaitTime_ = value; }
  // Accepted without effect: kept for the session component, read by no lock routine.
  uint8_t LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(uint8_t value) { lockProtocol_ = value; }

  // How disk tables opened from now on guard their files against an interruption (a rollback
  // journal per table, Journal.h). A table keeps the setting it was opened with.
  TDurability Durability() const { return durability_; }
  void SetDurability(TDurability value) { durability_ = value; }

  const TBufferLimits& BufferLimits() const { return bufferLimits_; }
  void SetBufferLimits(const TBufferLimits& limits) { bufferLimits_ = limits; }

 private:
  bool serverSide_;
  std::vector<std::unique_ptr<TDataDirectory>> directories_;
  std::string startupDir_;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  std::vector<std::string> passwords_;
  bool forceBufferFlush_ = false;
  bool strictChangeDetection_ = false;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  uint8_t lockProtocol_ = 0;
  TDurability durability_ = ProcessDurability();
  TBufferLimits bufferLimits_;
};

// Engine names use `\` as separator. Trims blanks and control characters, turns `/` into `\`
// and ensures one trailing `\` (an empty text stays empty).
std::string NormalizeDirectoryPath(const std::string& directory);
// Removes characters up to and including blank from both ends.
std::string TrimText(const std::string& text);
bool SameTextNoCase(const std::string& a, const std::string& b);
// Keeps at most 255 characters, as the engine's short strings do.
std::string ShortString(const std::string& text);

}  // namespace dorv
