#include "platform/web/Session.h"

#include <vector>

#include "platform/web/AppForm.h"
#include "platform/web/SessionId.h"

namespace dorv {

namespace {
thread_local TIWApplication* tCurrentSession = nullptr;
}  // namespace

TIWApplication::TIWApplication(std::string id) : id_(std::move(id)), lastAccess_(Clock::now()) {}

TIWApplication::~TIWApplication() {
  // The form may refer to the data object; it goes first.
  TIWCurrentSession scope(this);
  form_.reset();
  data_.reset();
}

void TIWApplication::SetActiveForm(std::unique_ptr<TIWAppForm> form) { form_ = std::move(form); }

void TIWApplication::TerminateAndRedirect(const std::string& url) {
  terminated_ = true;
  terminateUrl_ = url;
}

void TIWApplication::Terminate(const std::string& message) {
  terminated_ = true;
  terminateMessage_ = message;
}

TIWApplication* WebApplication() { return tCurrentSession; }

TIWCurrentSession::TIWCurrentSession(TIWApplication* session) : previous_(tCurrentSession) {
  tCurrentSession = session;
}

TIWCurrentSession::~TIWCurrentSession() { tCurrentSession = previous_; }

TIWSessionList::TIWSessionList() = default;

TIWSessionList::~TIWSessionList() {
  std::map<std::string, std::unique_ptr<TIWApplication>> all;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    all.swap(sessions_);
  }
  // Freed outside the mutex: data objects may do real work when they go.
}

TIWApplication* TIWSessionList::CreateLocked() {
  for (;;) {
    std::string id = NewSessionId();
    auto session = std::make_unique<TIWApplication>(id);
    std::lock_guard<std::mutex> guard(mutex_);
    if (sessions_.count(id) != 0) continue;  // 128 random bits: only a broken source repeats
    session->owner_ = std::this_thread::get_id();
    session->lockCount_ = 1;
    session->lastAccess_ = Clock::now();
    TIWApplication* raw = session.get();
    sessions_.emplace(std::move(id), std::move(session));
    return raw;
  }
}

TIWApplication* TIWSessionList::LookupAndLock(const std::string& id, int timeLimitMs) {
  const auto started = Clock::now();
  const auto self = std::this_thread::get_id();
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = sessions_.find(id);
      if (it == sessions_.end() || it->second->endPending_) return nullptr;
      TIWApplication* s = it->second.get();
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

void TIWSessionList::Unlock(TIWApplication* session) {
  if (session == nullptr) return;
  std::unique_ptr<TIWApplication> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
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

void TIWSessionList::EndSession(const std::string& id) {
  std::unique_ptr<TIWApplication> ended;
  std::lock_guard<std::mutex> guard(mutex_);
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

std::size_t TIWSessionList::EndIdleSessions(Clock::time_point now, Clock::duration timeout) {
  std::vector<std::unique_ptr<TIWApplication>> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      TIWApplication& s = *it->second;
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

void TIWSessionList::EndAll() {
  std::vector<std::unique_ptr<TIWApplication>> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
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

std::size_t TIWSessionList::Count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return sessions_.size();
}

}  // namespace dorv
