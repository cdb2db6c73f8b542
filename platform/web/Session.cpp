#include "platform/web/Session.h"

#include <vector>

#include "platform/web/AppForm.h"
#include "platform/web/SessionId.h"

namespace dorv {

namespace {
thread_local TWebSession* tCurrentSession = nullptr;
}  // namespace

TWebSession::TWebSession(std::string id) : id_(std::move(id)), lastAccess_(Clock::now()) {}

TWebSession::~TWebSession() {
  // The form may refer to the data object; it goes first.
  TWebCurrentSession scope(this);
  form_.reset();
  data_.reset();
}

void TWebSession::SetActiveForm(std::unique_ptr<TWebAppForm> form) { form_ = std::move(form); }

void TWebSession::TerminateAndRedirect(const std::string& url) {
  terminated_ = true;
  terminateUrl_ = url;
}

void TWebSession::Terminate(const std::string& message) {
  terminated_ = true;
  terminateMessage_ = message;
}

TWebSession* CurrentWebSession() { return tCurrentSession; }

TWebCurrentSession::TWebCurrentSession(TWebSession* session) : previous_(tCurrentSession) {
  tCurrentSession = session;
}

TWebCurrentSession::~TWebCurrentSession() { tCurrentSession = previous_; }

TWebSessionList::TWebSessionList() = default;

TWebSessionList::~TWebSessionList() {
  std::map<std::string, std::unique_ptr<TWebSession>> all;
  {
    os::TLockGuard guard(mutex_);
    all.swap(sessions_);
  }
  // Freed outside the mutex: data objects may do real work when they go.
}

TWebSession* TWebSessionList::CreateLocked(std::size_t maxSessions) {
  for (;;) {
    std::string id = NewSessionId();
    auto session = std::make_unique<TWebSession>(id);
    os::TLockGuard guard(mutex_);
    if (maxSessions != 0 && sessions_.size() >= maxSessions) return nullptr;
    if (sessions_.count(id) != 0) continue;  // 128 random bits: only a broken source repeats
    session->owner_ = std::this_thread::get_id();
    session->lockCount_ = 1;
    session->lastAccess_ = Clock::now();
    TWebSession* raw = session.get();
    sessions_.emplace(std::move(id), std::move(session));
    return raw;
  }
}

TWebSession* TWebSessionList::LookupAndLock(const std::string& id, int timeLimitMs) {
  const auto started = Clock::now();
  const auto self = std::this_thread::get_id();
  for (;;) {
    {
      os::TLockGuard guard(mutex_);
      auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second->endPending_) return nullptr;
      TWebSession* s = it->second.get();
      if (s->lockCount_ == 0 || s->owner_ == self) {
        s->owner_ = self;
        ++s->lockCount_;
        s->lastAccess_ = Clock::now();
        return s;
      }
    }
    if (timeLimitMs > 0 && Clock::now() - started >= std::chrono::milliseconds(timeLimitMs)) {
      return nullptr;
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

void TWebSessionList::Unlock(TWebSession* session) {
  if (session == nullptr) return;
  std::unique_ptr<TWebSession> ended;
  {
    os::TLockGuard guard(mutex_);
    auto it = sessions_.find(session->id_);
    if (it == sessions_.end() || it->second.get() != session || session->lockCount_ == 0) return;
    session->lastAccess_ = Clock::now();
    if (--session->lockCount_ > 0) return;
    session->owner_ = std::thread::id();
    if (session->endPending_ || session->terminated_) {
      ended = std::move(it->second);
      sessions_.erase(it);
    }
  }
}

void TWebSessionList::EndSession(const std::string& id) {
  std::unique_ptr<TWebSession> ended;
  os::TLockGuard guard(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (it->second->lockCount_ > 0) {
    it->second->endPending_ = true;
    return;
  }
  ended = std::move(it->second);
  sessions_.erase(it);
  // `ended` is freed after the guard: declared before it, destroyed after it.
}

std::size_t TWebSessionList::EndIdleSessions(Clock::time_point now, Clock::duration timeout) {
  std::vector<std::unique_ptr<TWebSession>> ended;
  {
    os::TLockGuard guard(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      TWebSession& s = *it->second;
      if (s.lockCount_ == 0 && now - s.lastAccess_ >= timeout) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return ended.size();
}

void TWebSessionList::EndAll() {
  std::vector<std::unique_ptr<TWebSession>> ended;
  {
    os::TLockGuard guard(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->lockCount_ == 0) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        it->second->endPending_ = true;
        ++it;
      }
    }
  }
}

std::size_t TWebSessionList::Count() const {
  os::TLockGuard guard(mutex_);
  return sessions_.size();
}

}  // namespace dorv
