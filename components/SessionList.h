#pragma once
// TDorvSessionList is the process-wide registry of session components (SessionList), created
// when the components start and freed when they stop. Its list is guarded by its own lock; the
// process-wide session lock created with it serialises the session-level operations of all
// sessions (database look-up and creation, connecting, settings changes, passwords) and guards
// the automatic numbers, the session names and the engine's current session.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/Mutex.h"

namespace dorv {

class TDorvSession;
class TDataSession;

class TDorvSessionList {
 public:
  TDorvSessionList() = default;
  // Frees every session still registered (CloseAll).
  ~TDorvSessionList();

  TDorvSessionList(const TDorvSessionList&) = delete;
  TDorvSessionList& operator=(const TDorvSessionList&) = delete;

  // A session added to an empty list becomes the default one.
  void AddSession(TDorvSession* session);
  void RemoveSession(TDorvSession* session);
  // An empty name gives the default session component; otherwise the first session whose
  // SessionName equals the name, compared case-insensitively.
  TDorvSession* FindSession(const std::string& name);
  // As FindSession; none raises "Session name %s is not valid.".
  TDorvSession& GetSession(const std::string& name);
  // Frees every registered session, last first.
  void CloseAll();
  // The sessions in creation order (a copy).
  std::vector<TDorvSession*> Sessions() const;
  size_t Count() const;

  // The automatic numbers; the caller holds the session lock.
  int TakeAutoNumber();
  void ReleaseAutoNumber(int number);
  bool AutoNumberInUse(int number) const;

  // Re-entrant, so that a session started inside another session's operation may take it again.
  std::recursive_mutex& SessionLock() { return sessionLock_; }

  // The engine session made current by the last session-level operation (guarded by the session
  // lock).
  TDataSession* CurrentEngineSession() const { return current_; }
  void SetCurrentEngineSession(TDataSession* session) { current_ = session; }

  // The process-wide instance: created by StartComponents, freed by StopComponents.
  static void CreateInstance();
  static void FreeInstance();
  static TDorvSessionList* Instance();

 private:
  mutable os::TMutex listLock_;
  // Not owned; the destructor frees what is left.
  std::vector<TDorvSession*> sessions_ DORV_GUARDED_BY(listLock_);
  std::vector<bool> autoNumbers_;        // number n is bit n - 1
  std::recursive_mutex sessionLock_;
  TDataSession* current_ = nullptr;
};

// The process-wide session list; raises when the components are not started.
TDorvSessionList& SessionList();
// The session named "Default" created when the components start.
TDorvSession& DefaultSessionComponent();

}  // namespace dorv
