// Web sessions. TWebSession is one web session: its identifier, the application's data object
// for it, its main form and its page sequence number. TWebSessionList owns the live sessions and
// hands them out locked: a session is used by one request at a time, and a locked session is
// never ended under its request (ending is deferred to the last unlock). The list's own mutex
// guards the map, the lock state and the admission bookkeeping (client, searched mark, memory,
// recency); the other fields of a session belong to the thread holding its lock.
//
// Admission. A new session may be over one of three limits (TWebSessionLimits); each is made
// room for by ending idle sessions (unlocked: no request holds them) rather than by refusing:
//   1. the client's live sessions: the client's least recently used idle session ends, one that
//      never searched before one that did;
//   2. the live sessions, and 3. the sum of their reported memory: the least recently used idle
//      session that never searched ends, else the least recently used one that searched and has
//      been idle longer than SearchedGrace.
// Only when nothing may end is the session refused. So a flood of new sessions from one client
// ends that client's own sessions and other sessions nobody searched in, while a reader who
// searched in the last minute keeps the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/os/Mutex.h"
#include "platform/web/SessionCounts.h"

namespace dorv {

class TWebAppForm;
class TWebRequest;

// Base of the application's per-session data object; the framework frees it with the session.
class TWebUserSessionBase {
 public:
  virtual ~TWebUserSessionBase() = default;
};

class TWebSession {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TWebSession(std::string id);
  ~TWebSession();
  TWebSession(const TWebSession&) = delete;
  TWebSession& operator=(const TWebSession&) = delete;

  const std::string& Id() const { return id_; }
  // The client the session was admitted for (TWebRequest::ClientGroup); fixed at creation.
  const std::string& Client() const { return client_; }

  // The request being served for this session, or null between requests.
  const TWebRequest* Request() const { return request_; }
  void SetRequest(const TWebRequest* request) { request_ = request; }

  // The per-session data slot; the session owns the object.
  TWebUserSessionBase* Data() const { return data_.get(); }
  void SetData(std::unique_ptr<TWebUserSessionBase> data) { data_ = std::move(data); }

  TWebAppForm* ActiveForm() const { return form_.get(); }
  void SetActiveForm(std::unique_ptr<TWebAppForm> form);

  // Page sequence number of the page last sent; a request with another number is stale.
  int PageSequence() const { return pageSequence_; }
  void SetPageSequence(int value) { pageSequence_ = value; }

  // Ends this session when the current request is done and sends the browser to `url`.
  void TerminateAndRedirect(const std::string& url);
  // Ends this session when the current request is done and shows `message`.
  void Terminate(const std::string& message);
  bool Terminated() const { return terminated_; }
  const std::string& TerminateURL() const { return terminateUrl_; }
  const std::string& TerminateMessage() const { return terminateMessage_; }

 private:
  friend class TWebSessionList;

  std::string id_;
  std::unique_ptr<TWebUserSessionBase> data_;
  std::unique_ptr<TWebAppForm> form_;
  int pageSequence_ = 0;
  const TWebRequest* request_ = nullptr;
  bool terminated_ = false;
  std::string terminateUrl_;
  std::string terminateMessage_;

  std::string client_;

  // Guarded by the owning list's mutex.
  std::thread::id owner_;
  int lockCount_ = 0;
  bool endPending_ = false;
  Clock::time_point lastAccess_;
  bool searched_ = false;    // a search request reached the session
  std::uint64_t memory_ = 0;  // reported (or, until reported, expected) bytes
  std::list<TWebSession*>::iterator recency_;        // in the list's unsearched_ or searched_
  std::list<TWebSession*>::iterator clientRecency_;  // in its client's list
};

// The session whose request the calling thread serves, or null.
TWebSession* CurrentWebSession();

// Sets the calling thread's current session for a scope.
class TWebCurrentSession {
 public:
  explicit TWebCurrentSession(TWebSession* session);
  ~TWebCurrentSession();
  TWebCurrentSession(const TWebCurrentSession&) = delete;
  TWebCurrentSession& operator=(const TWebCurrentSession&) = delete;

 private:
  TWebSession* previous_;
};

// The limits a new session is admitted under; 0 means no limit.
struct TWebSessionLimits {
  std::size_t MaxSessions = 0;           // live sessions
  std::size_t MaxSessionsPerClient = 0;  // live sessions of one client
  std::uint64_t MaxMemory = 0;           // sum of the live sessions' reported memory, in bytes
  // A session that searched may end for a new one once it has been idle this long.
  std::chrono::steady_clock::duration SearchedGrace = std::chrono::minutes(1);
};

// What became of a request for a new session.
enum class TWebAdmission {
  Admitted,
  ClientFull,  // the client's own sessions are all in use
  ServerFull,  // no session may end to make room
};

class TWebSessionList {
 public:
  using Clock = TWebSession::Clock;
  using ClockFunction = std::function<Clock::time_point()>;
  static constexpr std::chrono::milliseconds kLockPollInterval{10};

  // `clock` (default: the steady clock) stamps every request; tests pass their own.
  explicit TWebSessionList(ClockFunction clock = nullptr);
  ~TWebSessionList();  // ends every session
  TWebSessionList(const TWebSessionList&) = delete;
  TWebSessionList& operator=(const TWebSessionList&) = delete;

  // Adds a session of `client` with a fresh identifier, locked for the calling thread, after
  // ending the idle sessions the limits ask for (see the top of this file); null when the
  // limits leave no room, and then *outcome says which. Sessions ended here are freed on the
  // calling thread before it returns. The new session is charged the memory the last session
  // reported until it reports its own.
  TWebSession* CreateLocked(const TWebSessionLimits& limits = {}, const std::string& client = {},
                            TWebAdmission* outcome = nullptr);
  // Where CreateLocked counts the sessions it ends (a client's own: quota; others: evicted) and
  // the ones it refuses (the session caps: cap; the memory cap: memory); null: nowhere. Set
  // before the first session.
  void SetCounts(TWebSessionCounts* counts) { counts_ = counts; }

  // Marks a session that a search request reached: it is ended for new sessions only after
  // the others and only when idle for SearchedGrace. REQUIRES: the caller holds its lock.
  void MarkSearched(TWebSession* session);
  // Sets the memory the session holds (its data object's tables), counted against MaxMemory.
  // REQUIRES: the caller holds its lock.
  void SetSessionMemory(TWebSession* session, std::uint64_t bytes);

  // The live session named `id`, locked for the calling thread, or null when there is none.
  // While another thread holds it, polls every 10 ms; `timeLimitMs` 0 means no limit, otherwise
  // null is returned once the limit has passed. A thread may lock a session it already holds.
  TWebSession* LookupAndLock(const std::string& id, int timeLimitMs);
  // Releases one lock level; at the last one a session marked for ending is ended.
  void Unlock(TWebSession* session);

  // Ends the session named `id` now, or at its last unlock when a request holds it.
  void EndSession(const std::string& id);
  // Ends every unlocked session whose last request is at least `timeout` before `now`.
  std::size_t EndIdleSessions(Clock::time_point now, Clock::duration timeout);
  // Ends every unlocked session and marks the locked ones.
  void EndAll();

  std::size_t Count() const;
  // Live sessions of `client`.
  std::size_t ClientCount(const std::string& client) const;
  // Sum of the live sessions' memory (reported, or expected until reported).
  std::uint64_t Memory() const;

 private:
  using TSessionMap = std::map<std::string, std::unique_ptr<TWebSession>>;

  Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }
  // Stamps an access: the session moves to the recent end of its lists. Under mutex_.
  void Touch(TWebSession& session, Clock::time_point now) DORV_REQUIRES(mutex_);
  // Takes a session out of the map and every list. Under mutex_.
  std::unique_ptr<TWebSession> Detach(TSessionMap::iterator it) DORV_REQUIRES(mutex_);
  // The idle session to end for a new one (rule 2 at the top), or null. Under mutex_.
  TWebSession* Victim(Clock::time_point now, Clock::duration searchedGrace) const
      DORV_REQUIRES(mutex_);
  // The idle session of `client` to end for its new one (rule 1), or null. Under mutex_.
  TWebSession* ClientVictim(const std::string& client) const DORV_REQUIRES(mutex_);

  ClockFunction clock_;
  TWebSessionCounts* counts_ = nullptr;
  mutable os::TMutex mutex_;
  // Guarded by mutex_. Each recency list runs from least to most recently used; among the
  // unlocked sessions of a list the order is that of their last access.
  TSessionMap sessions_ DORV_GUARDED_BY(mutex_);
  std::list<TWebSession*> unsearched_ DORV_GUARDED_BY(mutex_);
  std::list<TWebSession*> searched_ DORV_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::list<TWebSession*>> clients_ DORV_GUARDED_BY(mutex_);
  std::uint64_t memory_ DORV_GUARDED_BY(mutex_) = 0;  // sum of the sessions' memory_
  // The memory the last SetSessionMemory reported.
  std::uint64_t lastReported_ DORV_GUARDED_BY(mutex_) = 0;
};

}  // namespace dorv
