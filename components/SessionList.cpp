/*
 * Registers the session components in the order they are added, finds them by name, and creates
 * and frees the one process-wide list. The instance lock guards only the static pointer, the list
 * lock guards the vector, and the session lock covers names and automatic numbers. FindSession
 * takes the session lock before the list lock, so code that needs both must keep that order.
 */
#include "components/SessionList.h"

#include <algorithm>

#include "components/DorvSession.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"

namespace dorv {

namespace {

os::TMutex& InstanceLock() {
  static os::TMutex lock;
  return lock;
}

TDorvSessionList*& InstanceSlot() DORV_REQUIRES(InstanceLock()) {
  static TDorvSessionList* list = nullptr;
  return list;
}

}  // namespace

TDorvSessionList::~TDorvSessionList() { CloseAll(); }

void TDorvSessionList::AddSession(TDorvSession* session) {
  os::TLockGuard guard(listLock_);
  // Tested before push_back, while an empty vector still shows that this is the first session.
  if (sessions_.empty()) session->default_ = true;
  sessions_.push_back(session);
}

void TDorvSessionList::RemoveSession(TDorvSession* session) {
  os::TLockGuard guard(listLock_);
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

TDorvSession* TDorvSessionList::FindSession(const std::string& name) {
  // Session names change under the session lock: read them under it too.
  std::lock_guard<std::recursive_mutex> names(sessionLock_);
  os::TLockGuard guard(listLock_);
  for (TDorvSession* s : sessions_) {
    if (name.empty() ? s->default_ : SameTextNoCase(s->sessionName_, name)) return s;
  }
  return nullptr;
}

TDorvSession& TDorvSessionList::GetSession(const std::string& name) {
  TDorvSession* session = FindSession(name);
  if (!session) throw EDatabaseError("Session name " + name + " is not valid.");
  return *session;
}

void TDorvSessionList::CloseAll() {
  // Each pass picks the last session under the lock but deletes it with the lock released, because
  // RemoveSession takes the same lock while the session goes away.
  for (;;) {
    TDorvSession* last = nullptr;
    {
      os::TLockGuard guard(listLock_);
      if (sessions_.empty()) return;
      last = sessions_.back();
    }
    // The session removes itself from the list (and from its owner) as it goes.
    delete last;
    os::TLockGuard guard(listLock_);
    // Drops the entry if it is still there, so that the loop moves on. Only the pointer value is
    // compared; the object is already gone.
    if (!sessions_.empty() && sessions_.back() == last) sessions_.pop_back();
  }
}

std::vector<TDorvSession*> TDorvSessionList::Sessions() const {
  os::TLockGuard guard(listLock_);
  return sessions_;
}

size_t TDorvSessionList::Count() const {
  os::TLockGuard guard(listLock_);
  return sessions_.size();
}

// Gives the lowest free number and grows the vector only when none is free: with 1 and 3 in use it
// returns 2, and the next call returns 4. The index is computed before push_back, which may
// invalidate the iterator.
int TDorvSessionList::TakeAutoNumber() {
  auto free = std::find(autoNumbers_.begin(), autoNumbers_.end(), false);
  size_t bit = static_cast<size_t>(free - autoNumbers_.begin());
  if (free == autoNumbers_.end()) autoNumbers_.push_back(true);
  else *free = true;
  return static_cast<int>(bit) + 1;
}

void TDorvSessionList::ReleaseAutoNumber(int number) {
  if (number >= 1 && static_cast<size_t>(number) <= autoNumbers_.size()) autoNumbers_[number - 1] = false;
}

bool TDorvSessionList::AutoNumberInUse(int number) const {
  return number >= 1 && static_cast<size_t>(number) <= autoNumbers_.size() && autoNumbers_[number - 1];
}

void TDorvSessionList::CreateInstance() {
  os::TLockGuard guard(InstanceLock());
  if (!InstanceSlot()) InstanceSlot() = new TDorvSessionList();
}

void TDorvSessionList::FreeInstance() {
  TDorvSessionList* list = nullptr;
  {
    // Held only to copy the pointer, which leaves Instance() free to take this lock while CloseAll
    // runs.
    os::TLockGuard guard(InstanceLock());
    list = InstanceSlot();
  }
  if (!list) return;
  // The sessions still reach the list while they are freed; the slot is cleared afterwards.
  list->CloseAll();
  os::TLockGuard guard(InstanceLock());
  InstanceSlot() = nullptr;
  delete list;
}

TDorvSessionList* TDorvSessionList::Instance() {
  os::TLockGuard guard(InstanceLock());
  return InstanceSlot();
}

TDorvSessionList& SessionList() {
  TDorvSessionList* list = TDorvSessionList::Instance();
  if (!list) throw EDatabaseError("The database components are not started.");
  return *list;
}

TDorvSession& DefaultSessionComponent() { return SessionList().GetSession(""); }

}  // namespace dorv
