/*
 * Runs an engine session on behalf of a session component, keeps the list of databases bound to it
 * and opens databases by name on request. Settings are stored in the component, handed to the
 * engine session when it starts, and forwarded one by one while it runs. The default session uses
 * the engine's own default session and must be running before another can start; stopping it stops
 * the others first. Work on the engine goes through EnterSessionLock, which takes the process-wide
 * lock and starts the session if needed. That lock is recursive because starting, stopping and
 * closing call each other while holding it.
 */
#include "components/DorvSession.h"

#include <algorithm>
#include <mutex>

#include "components/DorvDatabase.h"
#include "components/SessionList.h"
#include "engine/Engine.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataSession.h"

namespace dorv {

namespace {

constexpr const char* kActiveSession = "Cannot perform this operation on an active session.";
constexpr const char* kActiveAutoSession = "Cannot perform this operation on the active auto-session.";
constexpr const char* kAutoSessionExists = "This auto-session already exists.";
constexpr const char* kOnlyAutoSession = "The active auto-session can be the only active session.";
constexpr const char* kSessionNameMissing = "Session name is missing.";
constexpr const char* kRemoteUnavailable = "Remote sessions are not available in this engine.";

std::string SessionNameExists(const std::string& name) { return "Session name " + name + " already exists."; }

// Runs `body` under the process-wide session lock.
template <typename Body>
void UnderSessionLock(Body body) {
  std::lock_guard<std::recursive_mutex> guard(SessionList().SessionLock());
  body();
}

}  // namespace

TDorvSession::TDorvSession(TComponent* owner) : TComponent(owner) {
  TDorvSessionList& list = SessionList();
  if (owner) {
    for (TComponent* c : owner->Components()) {
      auto* other = dynamic_cast<TDorvSession*>(c);
      // Thrown before AddSession, so a refused session has not yet entered the session list and
      // needs no removal from it.
      if (other && other != this && other->autoSessionName_) throw EDatabaseError(kAutoSessionExists);
    }
  }
  list.AddSession(this);
  NotifyInserted();
}

namespace {

// The lock that guards every session's list of bound databases; none once the list is gone.
std::unique_lock<std::recursive_mutex> LockDatabaseLists() {
  TDorvSessionList* list = TDorvSessionList::Instance();
  return list ? std::unique_lock<std::recursive_mutex>(list->SessionLock())
              : std::unique_lock<std::recursive_mutex>();
}

}  // namespace

TDorvSession::~TDorvSession() {
  MarkDestroying();
  try {
    // Stopping comes first, while the databases are still bound and can close their directories
    // through the engine session.
    SetActive(false);
  } catch (...) {
    // A destructor cannot report; the engine session is released below in any case.
  }
  // Owned components (the temporary databases among them) still reach this session while they go.
  DestroyComponents();
  {
    auto lock = LockDatabaseLists();
    // Databases owned elsewhere outlive the session. With a null session_ their destructors skip
    // RemoveDatabase instead of calling into a freed object.
    for (TDorvDatabase* db : databases_) db->session_ = nullptr;
    databases_.clear();
  }
  if (TDorvSessionList* list = TDorvSessionList::Instance()) list->RemoveSession(this);
}

void TDorvSession::SetActive(bool value) {
  if (Loading()) {
    streamedActive_ = value;
    return;
  }
  if (value == Active()) return;
  if (value) StartSession();
  else StopSession();
}

void TDorvSession::StartSession() {
  std::lock_guard<std::recursive_mutex> guard(SessionList().SessionLock());
  // Tested again under the lock, because another thread may have started the session since the
  // caller looked.
  if (Active()) return;
  try {
    // The handler runs before the name check, so it can still provide a missing session name.
    if (OnStartup) OnStartup(this);
    if (sessionName_.empty()) throw EDatabaseError(kSessionNameMissing);
    // Starts the engine through the default session when it is not running. The nested
    // StartSession takes the same lock again, which the recursive mutex allows.
    if (!default_) DefaultSessionComponent().SetActive(true);
    if (sessionType_ == TSessionType::stRemote) throw EDatabaseError(kRemoteUnavailable);
    if (default_) {
      StartEngine();
      // The default session only borrows this engine session, whereas the others own theirs
      // through ownEngine_; StopSession depends on that difference.
      engine_ = &DefaultSession();
    } else {
      ownEngine_ = std::make_unique<TDataSession>();
      engine_ = ownEngine_.get();
    }
    // Values set while inactive reached only the fields, so the complete set is handed over here.
    // A new engine setting needs a line here as well as a setter that uses ChangeSetting.
    engine_->SetPrivateDir(privateDir_);
    engine_->SetStrictChangeDetection(strictChangeDetection_);
    engine_->SetForceBufferFlush(forceBufferFlush_);
    engine_->SetDurability(durability_);
    engine_->SetLockRetryCount(lockRetryCount_);
    engine_->SetLockWaitTime(lockWaitTime_);
    engine_->SetLockProtocol(static_cast<uint8_t>(lockProtocol_));
    engine_->SetProgressSteps(progressSteps_);
    engine_->SetBufferLimits(bufferLimits_);
    SessionList().SetCurrentEngineSession(engine_);
  } catch (...) {
    try {
      // Undoes a partial start. An error during the undo is swallowed so that the caller receives
      // the one that made the start fail.
      StopSession();
    } catch (...) {
    }
    throw;
  }
}

void TDorvSession::StopSession() {
  TDorvSessionList& list = SessionList();
  std::lock_guard<std::recursive_mutex> guard(list.SessionLock());
  // Closing directories below is work on this engine session, so it is made the current one first.
  if (engine_) list.SetCurrentEngineSession(engine_);
  // Databases leave the list as they are freed or disconnected; walk a copy, last first.
  const std::vector<TDorvDatabase*> bound = databases_;
  for (auto it = bound.rbegin(); it != bound.rend(); ++it) {
    TDorvDatabase* db = *it;
    // Disconnecting one database can free another through its closing datasets. A pointer no
    // longer in the live list may dangle and must not be touched.
    if (std::find(databases_.begin(), databases_.end(), db) == databases_.end()) continue;
    // Temporary databases exist only because OpenDatabase made them, so they go with the session
    // run; the others are kept, disconnected, for the next start.
    if (db->temporary_ && !db->Destroying()) delete db;
    else db->Disconnect();
  }
  if (default_) {
    // No session can work once the engine is gone: the others stop first.
    const std::vector<TDorvSession*> sessions = list.Sessions();
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
      if (*it != this && (*it)->Active()) (*it)->StopSession();
    if (engine_) {
      // The pointers to the default engine session are dropped before the engine stops, so neither
      // this component nor the list still refers to it afterwards.
      engine_ = nullptr;
      list.SetCurrentEngineSession(nullptr);
      StopEngine();
    }
  } else {
    ownEngine_.reset();
    // The engine session just destroyed was the current one, so the list is pointed back to the
    // default session, or to none if the engine is not running.
    list.SetCurrentEngineSession(EngineStarted() ? &DefaultSession() : nullptr);
  }
  engine_ = nullptr;
}

void TDorvSession::Loaded() {
  TComponent::Loaded();
  try {
    // The name goes to the sibling components before activation, so they already refer to this
    // session when it starts. At design time a failure of either step is ignored, which lets the
    // form still load.
    if (autoSessionName_) PropagateSessionName();
    if (streamedActive_) SetActive(true);
  } catch (...) {
    if (!Designing()) throw;
  }
}

void TDorvSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  TDorvSessionList& list = SessionList();
  if (value) {
    if (Active()) throw EDatabaseError(kActiveSession);
    if (TComponent* owner = Owner()) {
      // An automatic name is pushed onto the components of the same owner, so a second session
      // beside it would compete for them.
      for (TComponent* c : owner->Components())
        if (c != this && dynamic_cast<TDorvSession*>(c)) throw EDatabaseError(kOnlyAutoSession);
    }
    {
      std::lock_guard<std::recursive_mutex> guard(list.SessionLock());
      // The number is taken before the rename because it forms part of the name. If the rename
      // fails, the handler below gives it back and restores the flag.
      autoNumber_ = list.TakeAutoNumber();
    }
    autoSessionName_ = true;
    try {
      RenameAutomatically();
    } catch (...) {
      std::lock_guard<std::recursive_mutex> guard(list.SessionLock());
      list.ReleaseAutoNumber(autoNumber_);
      autoNumber_ = -1;
      autoSessionName_ = false;
      throw;
    }
  } else {
    std::lock_guard<std::recursive_mutex> guard(list.SessionLock());
    list.ReleaseAutoNumber(autoNumber_);
    autoNumber_ = -1;
    autoSessionName_ = false;
  }
}

void TDorvSession::SetName(const std::string& name) {
  TComponent::SetName(name);
  // The automatic name is built from the component name, so it has to follow a change of that
  // name.
  if (autoSessionName_) RenameAutomatically();
}

void TDorvSession::SetSessionName(const std::string& value) {
  // With an automatic name, only RenameAutomatically may get past this point; it raises renaming_
  // for the length of its call.
  if (autoSessionName_ && !renaming_) throw EDatabaseError(kActiveAutoSession);
  if (value == sessionName_) return;
  if (Active()) throw EDatabaseError(kActiveSession);
  TDorvSessionList& list = SessionList();
  // The check and the change are one step under the session lock, so two threads cannot both
  // take a free name.
  std::lock_guard<std::recursive_mutex> guard(list.SessionLock());
  if (!value.empty()) {
    // An empty name skips the search and is accepted here; StartSession is what refuses it.
    TDorvSession* other = list.FindSession(value);
    if (other && other != this) throw EDatabaseError(SessionNameExists(value));
  }
  sessionName_ = value;
}

void TDorvSession::RenameAutomatically() {
  renaming_ = true;
  try {
    // A component named "Main" with automatic number 2 becomes "Main_2". The flag is cleared on
    // failure too, or later outside changes would be let through.
    SetSessionName(Name() + "_" + std::to_string(autoNumber_));
  } catch (...) {
    renaming_ = false;
    throw;
  }
  renaming_ = false;
  PropagateSessionName();
}

void TDorvSession::PropagateSessionName() {
  TComponent* owner = Owner();
  if (!owner) return;
  // Iterates over a copy, since the setters called below may change the owner's component list.
  const std::vector<TComponent*> components = owner->Components();
  for (TComponent* c : components) {
    if (auto* link = dynamic_cast<TDorvDataSetLink*>(c)) {
      if (!SameTextNoCase(link->DataSetSessionName(), sessionName_)) link->SetDataSetSessionName(sessionName_);
    } else if (auto* db = dynamic_cast<TDorvDatabase*>(c)) {
      if (!SameTextNoCase(db->SessionName(), sessionName_)) db->SetSessionName(sessionName_);
    }
  }
}

void TDorvSession::Notification(TComponent* component, bool inserted) {
  TComponent::Notification(component, inserted);
  // Only components of the same owner are adopted. The temporary databases made by OpenDatabase
  // are owned by the session itself and so are passed over.
  if (!inserted || !autoSessionName_ || component == this || component->Owner() != Owner()) return;
  if (auto* link = dynamic_cast<TDorvDataSetLink*>(component)) {
    link->SetDataSetSessionName(sessionName_);
  } else if (auto* db = dynamic_cast<TDorvDatabase*>(component)) {
    // Writes the field directly, so the connection and duplicate-name checks of SetSessionName do
    // not run for a component that is just being inserted.
    db->sessionName_ = sessionName_;
    db->Bind(this);
  }
}

void TDorvSession::CheckInactive() const {
  if (Active()) throw EDatabaseError(kActiveSession);
}

template <typename T, typename Apply>
void TDorvSession::ChangeSetting(T& field, const T& value, Apply apply) {
  // An inactive session only records the value, and StartSession passes it on later. An active one
  // changes field and engine together under the lock, and an unchanged value causes no engine
  // call.
  if (!Active()) {
    field = value;
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(SessionList().SessionLock());
  if (field == value) return;
  field = value;
  if (engine_) apply(*engine_);
}

void TDorvSession::SetForceBufferFlush(bool value) {
  ChangeSetting(forceBufferFlush_, value, [&](TDataSession& s) { s.SetForceBufferFlush(value); });
}

void TDorvSession::SetDurability(TDurability value) {
  ChangeSetting(durability_, value, [&](TDataSession& s) { s.SetDurability(value); });
}

void TDorvSession::SetLockRetryCount(uint8_t value) {
  ChangeSetting(lockRetryCount_, value, [&](TDataSession& s) { s.SetLockRetryCount(value); });
}

void TDorvSession::SetLockWaitTime(uint16_t value) {
  ChangeSetting(lockWaitTime_, value, [&](TDataSession& s) { s.SetLockWaitTime(value); });
}

void TDorvSession::SetLockProtocol(TLockProtocol value) {
  ChangeSetting(lockProtocol_, value, [&](TDataSession& s) { s.SetLockProtocol(static_cast<uint8_t>(value)); });
}

void TDorvSession::SetPrivateDir(const std::string& value) {
  // Normalised once up front, so the stored field, the comparison and the engine use the same
  // spelling.
  const std::string dir = NormalizeEngineName(value);
  ChangeSetting(privateDir_, dir, [&](TDataSession& s) { s.SetPrivateDir(dir); });
}

void TDorvSession::SetProgressSteps(uint16_t value) {
  // A value above the limit is ignored without an error and the earlier setting stays.
  if (value > kMaxProgressSteps) return;
  ChangeSetting(progressSteps_, value, [&](TDataSession& s) { s.SetProgressSteps(value); });
}

void TDorvSession::SetStrictChangeDetection(bool value) {
  ChangeSetting(strictChangeDetection_, value, [&](TDataSession& s) { s.SetStrictChangeDetection(value); });
}

void TDorvSession::SetSessionType(TSessionType value) {
  // The session type and the remote settings below are refused while active rather than forwarded,
  // because the type is acted on only during StartSession.
  CheckInactive();
  sessionType_ = value;
}
void TDorvSession::SetRemoteType(TRemoteType value) {
  CheckInactive();
  remoteType_ = value;
}
void TDorvSession::SetRemoteHost(const std::string& value) {
  CheckInactive();
  remoteHost_ = value;
}
void TDorvSession::SetRemoteAddress(const std::string& value) {
  CheckInactive();
  remoteAddress_ = value;
}
void TDorvSession::SetRemotePort(uint16_t value) {
  CheckInactive();
  remotePort_ = value;
}
void TDorvSession::SetRemoteService(const std::string& value) {
  CheckInactive();
  remoteService_ = value;
}
void TDorvSession::SetRemoteTrace(bool value) {
  CheckInactive();
  remoteTrace_ = value;
}
void TDorvSession::SetRemoteUser(const std::string& value) {
  CheckInactive();
  remoteUser_ = value;
}
void TDorvSession::SetRemotePassword(const std::string& value) {
  CheckInactive();
  remotePassword_ = value;
}

void TDorvSession::EnterSessionLock() {
  std::recursive_mutex& lock = SessionList().SessionLock();
  lock.lock();
  // The depth is changed only while the mutex is held. Nested entries skip the start: entering
  // twice gives depth 2, and two LeaveSessionLock calls release both holds.
  if (++lockDepth_ > 1) return;
  try {
    if (!Active()) StartSession();
    // Sessions share one current engine session, so each outermost entry selects its own again in
    // case another session was used in between.
    SessionList().SetCurrentEngineSession(engine_);
  } catch (...) {
    // A failed start leaves neither a count nor a held lock, so the caller must not call
    // LeaveSessionLock after an exception.
    --lockDepth_;
    lock.unlock();
    throw;
  }
}

void TDorvSession::LeaveSessionLock() {
  if (lockDepth_ <= 0) return;
  --lockDepth_;
  SessionList().SessionLock().unlock();
}

void TDorvSession::AddPassword(const std::string& password) {
  TLockGuard guard(*this);
  // The guard has started the session if it was inactive, which is why engine_ is used without a
  // test.
  engine_->AddPassword(password);
}

void TDorvSession::RemovePassword(const std::string& password) {
  TLockGuard guard(*this);
  engine_->RemovePassword(password);
}

void TDorvSession::RemoveAllPasswords() {
  TLockGuard guard(*this);
  engine_->RemoveAllPasswords();
}

bool TDorvSession::RequestPassword() {
  // Without a handler, or with one that leaves the flag alone, the answer is false.
  bool continueOpen = false;
  if (OnPassword) OnPassword(this, continueOpen);
  return continueOpen;
}

std::vector<TDorvDatabase*> TDorvSession::Databases() const {
  auto lock = LockDatabaseLists();
  // The copy is made under the lock and lets callers walk it while databases leave the live list.
  // It does not keep the databases themselves alive.
  return databases_;
}

TDorvDatabase* TDorvSession::FindDatabase(const std::string& databaseName) const {
  const std::string name = NormalizeEngineName(databaseName);
  auto lock = LockDatabaseLists();
  for (TDorvDatabase* db : databases_)
    if (SameTextNoCase(db->DatabaseName(), name)) return db;
  return nullptr;
}

TDorvDatabase& TDorvSession::OpenDatabase(const std::string& databaseName, TComponent* owner) {
  TLockGuard guard(*this);
  const std::string name = NormalizeEngineName(databaseName);
  TDorvDatabase* found = nullptr;
  if (owner) {
    // A connected database with the caller's own owner wins over a namesake listed earlier, so
    // components of one form or module use their own database.
    for (TDorvDatabase* db : databases_)
      if (db->Owner() == owner && db->Connected() && SameTextNoCase(db->DatabaseName(), name)) {
        found = db;
        break;
      }
  }
  if (!found) found = FindDatabase(name);
  bool created = false;
  if (!found) {
    // Owned by the session, so it is bound here by its constructor and freed with the session at
    // the latest.
    found = new TDorvDatabase(this);
    created = true;
  }
  try {
    if (created) {
      // Has to come before SetDatabaseName, which accepts a path such as "C:\Data" only for a
      // temporary database.
      found->temporary_ = true;
      found->SetDatabaseName(name);
      if (sessionType_ == TSessionType::stRemote) found->SetRemoteDatabase(name);
      else if (!SameTextNoCase(name, kMemoryDatabaseName)) found->SetDirectory(name);
      found->SetKeepConnection(keepConnections_);
    }
    found->Connect();
  } catch (...) {
    // Only a database made by this call is deleted; one that was found belongs to somebody else
    // and stays as it was.
    if (created) delete found;
    throw;
  }
  // Counted only after a successful Connect, so a failed open needs no CloseDatabase.
  ++found->useCount_;
  return *found;
}

void TDorvSession::CloseDatabase(TDorvDatabase& database) {
  std::lock_guard<std::recursive_mutex> guard(SessionList().SessionLock());
  if (database.useCount_ > 0) --database.useCount_;
  // After two opens, the first close leaves a count of 1 and changes nothing else. The second
  // reaches 0 and closes the database only if it does not keep its connection.
  if (database.useCount_ > 0 || database.keepConnection_) return;
  if (database.temporary_) {
    // The caller's reference is invalid after this delete. The test prevents a second delete when
    // the call comes from a dataset closed by the database's own destructor.
    if (!database.Destroying()) delete &database;
  } else {
    database.Disconnect();
  }
}

void TDorvSession::AddDatabase(TDorvDatabase* database) {
  auto lock = LockDatabaseLists();
  // Each database is listed once, in order of binding; StopSession relies on that order to go
  // through them last first.
  if (std::find(databases_.begin(), databases_.end(), database) == databases_.end()) databases_.push_back(database);
}

void TDorvSession::RemoveDatabase(TDorvDatabase* database) {
  auto lock = LockDatabaseLists();
  databases_.erase(std::remove(databases_.begin(), databases_.end(), database), databases_.end());
}

}  // namespace dorv
