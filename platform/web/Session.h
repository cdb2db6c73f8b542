// Web sessions. TWebSession is one web session: its identifier, the application's data object
// for it, its main form and its page sequence number. TWebSessionList owns the live sessions and
// hands them out locked: a session is used by one request at a time, and a locked session is
// never ended under its request (ending is deferred to the last unlock). The list's own mutex
// guards the map and the lock state; the fields of a session belong to the thread holding its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/Mutex.h"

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

  // Guarded by the owning list's mutex.
  std::thread::id owner_;
  int lockCount_ = 0;
  bool endPending_ = false;
  Clock::time_point lastAccess_;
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

class TWebSessionList {
 public:
  using Clock = TWebSession::Clock;
  static constexpr std::chrono::milliseconds kLockPollInterval{10};

  TWebSessionList();
  ~TWebSessionList();  // ends every session
  TWebSessionList(const TWebSessionList&) = delete;
  TWebSessionList& operator=(const TWebSessionList&) = delete;

  // Adds a session with a fresh identifier, locked for the calling thread; null when
  // `maxSessions` (0: no cap) sessions are live already.
  TWebSession* CreateLocked(std::size_t maxSessions = 0);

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

 private:
  mutable os::TMutex mutex_;
  std::map<std::string, std::unique_ptr<TWebSession>> sessions_ GUARDED_BY(mutex_);
};

}  // namespace dorv
