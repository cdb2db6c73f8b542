/*
 * Keeps live web sessions in a map and links each into two recency lists, one by whether it was
 * searched and one by client, so the longest idle session to end is found from the front. A
 * request takes its session through CreateLocked or LookupAndLock and returns it through Unlock,
 * which also carries out an ending asked for meanwhile. Single endings go through Detach under the
 * mutex, which keeps map, lists and memory total in step; the detached session is destroyed after
 * the mutex is released.
 */
#include "platform/web/Session.h"

#include <iterator>
#include <vector>

#include "platform/os/Check.h"
#include "platform/web/AppForm.h"
#include "platform/web/SessionId.h"

namespace dorv {

namespace {
thread_local TWebSession* tCurrentSession = nullptr;
}  // namespace

TWebSession::TWebSession(std::string id) : id_(std::move(id)), lastAccess_(Clock::now()) {}

// Makes this session current while its form and data go, because it may be freed on a thread whose
// current session is another or none. The explicit resets are needed for that: member destruction
// would run after `scope` has ended.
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

TWebSessionList::TWebSessionList(ClockFunction clock) : clock_(std::move(clock)) {}

TWebSessionList::~TWebSessionList() {
  TSessionMap all;
  {
    os::TLockGuard guard(mutex_);
    all.swap(sessions_);
    unsearched_.clear();
    searched_.clear();
    clients_.clear();
    memory_ = 0;
  }
  // Freed outside the mutex: data objects may do real work when they go.
}

// Splicing relinks the nodes without invalidating iterators, so recency_ and clientRecency_ stay
// good for the next move or erase.
void TWebSessionList::Touch(TWebSession& session, Clock::time_point now) {
  session.lastAccess_ = now;
  std::list<TWebSession*>& tier = session.searched_ ? searched_ : unsearched_;
  tier.splice(tier.end(), tier, session.recency_);
  std::list<TWebSession*>& own = clients_[session.client_];
  own.splice(own.end(), own, session.clientRecency_);
}

// Callers keep the result until the mutex is released, since destroying it runs the destructors of
// the form and the data object.
std::unique_ptr<TWebSession> TWebSessionList::Detach(TSessionMap::iterator it) {
  std::unique_ptr<TWebSession> session = std::move(it->second);
  sessions_.erase(it);
  (session->searched_ ? searched_ : unsearched_).erase(session->recency_);
  auto client = clients_.find(session->client_);
  client->second.erase(session->clientRecency_);
  if (client->second.empty()) clients_.erase(client);
  DORV_DCHECK(memory_ >= session->memory_);
  memory_ -= session->memory_;
  return session;
}

// With a grace of 60 s, a first idle searched session last used 45 s ago yields null, as does one
// at exactly 60 s; at 61 s it is returned.
TWebSession* TWebSessionList::Victim(Clock::time_point now, Clock::duration searchedGrace) const {
  for (TWebSession* s : unsearched_) {
    if (s->lockCount_ == 0) return s;
  }
  for (TWebSession* s : searched_) {
    if (s->lockCount_ != 0) continue;
    // The first idle one is the longest idle: when it is too recent, so are the rest.
    return now - s->lastAccess_ > searchedGrace ? s : nullptr;
  }
  return nullptr;
}

// An idle unsearched session goes before an older searched one: for A (searched) and B
// (unsearched), oldest first, B is returned. Unlike Victim this applies no grace, so a session
// searched a moment ago may go when no other is idle.
TWebSession* TWebSessionList::ClientVictim(const std::string& client) const {
  auto it = clients_.find(client);
  if (it == clients_.end()) return nullptr;
  TWebSession* searchedVictim = nullptr;
  for (TWebSession* s : it->second) {
    if (s->lockCount_ != 0) continue;
    if (!s->searched_) return s;
    if (searchedVictim == nullptr) searchedVictim = s;
  }
  return searchedVictim;
}

TWebSession* TWebSessionList::CreateLocked(const TWebSessionLimits& limits,
                                           const std::string& client, TWebAdmission* outcome) {
  std::vector<std::unique_ptr<TWebSession>> ended;  // freed after the guard
  auto refuse = [&](TWebAdmission why, std::atomic<std::uint64_t> TWebSessionCounts::*counter) {
    if (counts_ != nullptr) TWebSessionCounts::Add(counts_->*counter);
    if (outcome != nullptr) *outcome = why;
    return static_cast<TWebSession*>(nullptr);
  };
  for (;;) {
    std::string id = NewSessionId();
    auto session = std::make_unique<TWebSession>(id);
    session->client_ = client;
    os::TLockGuard guard(mutex_);
    if (sessions_.count(id) != 0) continue;  // 128 random bits: only a broken source repeats
    const auto now = Now();
    auto end = [&](TWebSession* victim, std::atomic<std::uint64_t> TWebSessionCounts::*counter)
                   DORV_REQUIRES(mutex_) {
      ended.push_back(Detach(sessions_.find(victim->id_)));
      if (counts_ != nullptr) TWebSessionCounts::Add(counts_->*counter);
    };
    if (limits.MaxSessionsPerClient != 0) {
      auto own = clients_.find(client);
      // With a limit of 3 and 3 live, ending one leaves 2, and the new session makes 3.
      while (own != clients_.end() && own->second.size() >= limits.MaxSessionsPerClient) {
        TWebSession* victim = ClientVictim(client);
        if (victim == nullptr) return refuse(TWebAdmission::ClientFull, &TWebSessionCounts::RefusedCap);
        end(victim, &TWebSessionCounts::EndedQuota);
        // Looked up again because Detach erases the entry with the client's last session, as
        // happens with a limit of 1, and `own` would dangle.
        own = clients_.find(client);
      }
    }
    while (limits.MaxSessions != 0 && sessions_.size() >= limits.MaxSessions) {
      TWebSession* victim = Victim(now, limits.SearchedGrace);
      if (victim == nullptr) return refuse(TWebAdmission::ServerFull, &TWebSessionCounts::RefusedCap);
      end(victim, &TWebSessionCounts::EndedEvicted);
    }
    // The cap cannot refuse a session when no other holds memory.
    while (limits.MaxMemory != 0 && memory_ != 0 && memory_ + lastReported_ > limits.MaxMemory) {
      // With a cap of 100, 90 held and 20 last reported, 110 is too much; ending a session of 30
      // leaves 60 + 20 = 80, which fits.
      TWebSession* victim = Victim(now, limits.SearchedGrace);
      if (victim == nullptr)
        return refuse(TWebAdmission::ServerFull, &TWebSessionCounts::RefusedMemory);
      end(victim, &TWebSessionCounts::EndedEvicted);
    }
    session->owner_ = std::this_thread::get_id();
    session->lockCount_ = 1;
    session->lastAccess_ = now;
    // Charged before any report, so that a burst of new sessions counts against the cap at once.
    session->memory_ = lastReported_;
    memory_ += session->memory_;
    TWebSession* raw = session.get();
    session->recency_ = unsearched_.insert(unsearched_.end(), raw);
    std::list<TWebSession*>& own = clients_[client];
    session->clientRecency_ = own.insert(own.end(), raw);
    sessions_.emplace(std::move(id), std::move(session));
    if (outcome != nullptr) *outcome = TWebAdmission::Admitted;
    return raw;
  }
}

void TWebSessionList::MarkSearched(TWebSession* session) {
  if (session == nullptr) return;
  os::TLockGuard guard(mutex_);
  DORV_DCHECK(session->lockCount_ > 0 && session->owner_ == std::this_thread::get_id());
  if (session->searched_) return;
  session->searched_ = true;
  // Moved without a new stamp: the caller holds the lock, and Unlock stamps the session and moves
  // it to the end before it can count as idle, which keeps the order Victim relies on.
  searched_.splice(searched_.end(), unsearched_, session->recency_);
}

void TWebSessionList::SetSessionMemory(TWebSession* session, std::uint64_t bytes) {
  if (session == nullptr) return;
  os::TLockGuard guard(mutex_);
  DORV_DCHECK(session->lockCount_ > 0 && session->owner_ == std::this_thread::get_id());
  // Replaces the session's share: a total of 100 with 20 from this session becomes 130 when it
  // reports 50. Nothing is ended here; the cap is applied at the next CreateLocked.
  memory_ = memory_ - session->memory_ + bytes;
  session->memory_ = bytes;
  lastReported_ = bytes;
}

TWebSession* TWebSessionList::LookupAndLock(const std::string& id, int timeLimitMs) {
  // The wait is measured on the steady clock, not Now(), so a supplied clock that stands still
  // cannot stretch the limit.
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
        Touch(*s, Now());
        return s;
      }
    }
    if (timeLimitMs > 0 && Clock::now() - started >= std::chrono::milliseconds(timeLimitMs)) {
      return nullptr;
    }
    // Sleeps with the mutex released, or the holder could not unlock. The next pass searches by
    // identifier again, since the session may have ended meanwhile.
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
    // Idle time thus counts from the end of the request, not from its start.
    Touch(*session, Now());
    if (--session->lockCount_ > 0) return;
    session->owner_ = std::thread::id();
    if (session->endPending_ || session->terminated_) ended = Detach(it);
  }
}

void TWebSessionList::EndSession(const std::string& id) {
  std::unique_ptr<TWebSession> ended;
  os::TLockGuard guard(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (it->second->lockCount_ > 0) {
    // LookupAndLock now returns null for it, even to threads already waiting, and the last Unlock
    // detaches it.
    it->second->endPending_ = true;
    return;
  }
  ended = Detach(it);
  // `ended` is freed after the guard: declared before it, destroyed after it.
}

std::size_t TWebSessionList::EndIdleSessions(Clock::time_point now, Clock::duration timeout) {
  std::vector<std::unique_ptr<TWebSession>> ended;
  {
    os::TLockGuard guard(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      TWebSession& s = *it->second;
      // Taken first because Detach erases `it`.
      auto next = std::next(it);
      if (s.lockCount_ == 0 && now - s.lastAccess_ >= timeout) ended.push_back(Detach(it));
      it = next;
    }
  }
  return ended.size();
}

// Does not wait for requests: sessions in use go at their last Unlock, and CreateLocked can still
// add new ones afterwards.
void TWebSessionList::EndAll() {
  std::vector<std::unique_ptr<TWebSession>> ended;
  {
    os::TLockGuard guard(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (it->second->lockCount_ == 0) {
        ended.push_back(Detach(it));
      } else {
        it->second->endPending_ = true;
      }
      it = next;
    }
  }
}

std::size_t TWebSessionList::Count() const {
  os::TLockGuard guard(mutex_);
  return sessions_.size();
}

std::size_t TWebSessionList::ClientCount(const std::string& client) const {
  os::TLockGuard guard(mutex_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.size();
}

std::uint64_t TWebSessionList::Memory() const {
  os::TLockGuard guard(mutex_);
  return memory_;
}

}  // namespace dorv
