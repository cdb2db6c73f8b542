/*
 * Starts and stops the engine's global state under one lock, with the filled default session slot
 * serving as the "started" flag. StartEngine reads the settings before it creates anything, so a
 * settings error leaves the engine stopped and a later call can try again.
 */
#include "engine/Engine.h"

#include <memory>
#include <mutex>

#include "engine/base/Collation.h"
#include "engine/base/EngineError.h"
#include "engine/base/RecordsBitmap.h"
#include "engine/expr/ExpToken.h"
#include "engine/storage/DataSession.h"
#include "engine/storage/Encryption.h"
#include "engine/storage/FileList.h"
#include "platform/os/Mutex.h"
#include "platform/os/OsFileSystem.h"

#include <INIReader.h>
#include <cstdlib>

namespace dorv {

namespace {

os::TMutex& EngineLock() {
  static os::TMutex lock;
  return lock;
}

std::unique_ptr<TDataSession>& DefaultSessionSlot() DORV_REQUIRES(EngineLock()) {
  static std::unique_ptr<TDataSession> session;
  return session;
}

}  // namespace

void LoadEngineSettings(const std::string& path) {
  if (!os::FileExists(path)) return;
  INIReader reader(path);
  if (reader.ParseError() != 0)
    throw Exception("The engine settings file '" + path + "' cannot be read (line " +
                    std::to_string(reader.ParseError()) + ")");
  const std::string key = reader.Get("engine", "EncryptionKey", "");
  // Without a key in the file SetEncryptionKey is not called at all; a key it refuses stops the
  // start.
  if (!key.empty() && !SetEncryptionKey(key))
    throw Exception("The encryption key in '" + path + "' must be 64 hexadecimal digits");
}

void StartEngine() {
  os::TLockGuard guard(EngineLock());
  if (DefaultSessionSlot()) return;
  const char* configured = std::getenv(kEngineConfigVariable);
  // A variable that is set but empty counts as unset and gives the default path.
  LoadEngineSettings(configured && *configured ? configured : kDefaultEngineConfigPath);
  TFileList::StartGlobal();
  DefaultSessionSlot() = std::make_unique<TDataSession>();
}

void StopEngine() {
  os::TLockGuard guard(EngineLock());
  if (!DefaultSessionSlot()) return;
  // The session is destroyed first, before the pools and the file list are emptied beneath it.
  DefaultSessionSlot().reset();
  TExpTokenStack::Instance().Clear();
  TRecordsBitmapStack::Instance().Clear();
  TLanguageCharMapsList::Instance().Clear();
  TFileList::StopGlobal();
}

bool EngineStarted() {
  os::TLockGuard guard(EngineLock());
  return DefaultSessionSlot() != nullptr;
}

TDataSession& DefaultSession() {
  os::TLockGuard guard(EngineLock());
  if (!DefaultSessionSlot()) RaiseEngineError(DORV_NOTINITIALIZED);
  // The lock covers only the look-up; the reference lasts until StopEngine destroys the session.
  return *DefaultSessionSlot();
}

}  // namespace dorv
