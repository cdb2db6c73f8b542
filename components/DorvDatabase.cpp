/*
 * Connects a database component to an engine directory through the session component it is bound
 * to, and passes transactions on to that directory. Connect looks the session up by name, binds to
 * it, then either borrows the directory of a connected namesake or opens one of its own.
 * Disconnect closes the datasets before it lets the directory go. The directory pointer doubles as
 * the connected state, so the setters for names, path and sharing refuse a change while it is set.
 * A connect request that arrives during loading is stored and carried out in Loaded.
 */
#include "components/DorvDatabase.h"

#include <algorithm>

#include "components/DorvSession.h"
#include "components/SessionList.h"
#include "engine/base/EngineError.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataSession.h"

namespace dorv {

namespace {

constexpr const char* kOpenDatabase = "Cannot perform this operation on an open database.";
constexpr const char* kClosedDatabase = "Cannot perform this operation on a closed database.";
constexpr const char* kDatabaseNameMissing = "Database name is missing.";

// A colon or backslash marks a path: "C:\Data" is one, "Sales" is not. Slashes were already turned
// into backslashes by NormalizeEngineName when the name was set.
bool IsPathName(const std::string& name) { return name.find_first_of(":\\") != std::string::npos; }

}  // namespace

std::string NormalizeEngineName(const std::string& name) {
  std::string result = name;
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

TDorvDatabase::TDorvDatabase(TComponent* owner) : TComponent(owner) {
  auto* session = dynamic_cast<TDorvSession*>(owner);
  if (!session) session = &DefaultSessionComponent();
  sessionName_ = session->SessionName();
  Bind(session);
  // Called from the constructor body because the session's Notification recognises a database by
  // dynamic_cast, which cannot succeed while only the TComponent part is constructed.
  NotifyInserted();
}

TDorvDatabase::~TDorvDatabase() {
  // Must precede Disconnect: a closing dataset can reach the session's CloseDatabase, which
  // deletes a temporary database unless it is already being destroyed.
  MarkDestroying();
  try {
    Disconnect();
  } catch (...) {
    // A destructor cannot report; the directory reference is dropped with the session.
  }
  if (session_) session_->RemoveDatabase(this);
}

std::string TDorvDatabase::EngineVersion() const { return kDorvEngineVersion; }

void TDorvDatabase::SetConnected(bool value) {
  if (Loading()) {
    streamedConnected_ = value;
    return;
  }
  if (value) Connect();
  else Disconnect();
}

void TDorvDatabase::Loaded() {
  TComponent::Loaded();
  if (streamedConnected_) {
    Connect();
  } else {
    // Connect does its own binding. Without it, the binding and the name check that the setters
    // put off during loading happen here.
    BindToNamedSession();
    CheckDatabaseName(databaseName_);
  }
}

void TDorvDatabase::CheckDisconnected() const {
  if (Connected()) throw EDatabaseError(kOpenDatabase);
}

void TDorvDatabase::Bind(TDorvSession* session) {
  if (session == session_) return;
  if (session_) session_->RemoveDatabase(this);
  session_ = session;
  if (session_) session_->AddDatabase(this);
}

void TDorvDatabase::BindToNamedSession() {
  // An unknown session name leaves the present binding as it is; Connect is where such a name
  // raises an error.
  if (TDorvSession* session = SessionList().FindSession(sessionName_)) Bind(session);
}

void TDorvDatabase::CheckDatabaseName(const std::string& name) {
  if (name.empty()) return;
  if (!temporary_ && IsPathName(name)) throw EDatabaseError("Database name " + name + " is not valid.");
  if (!session_) return;
  // The walk uses a copy, since deleting an idle temporary database takes it out of the session's
  // own list.
  const std::vector<TDorvDatabase*> others = session_->Databases();
  for (TDorvDatabase* other : others) {
    if (other == this || !SameTextNoCase(other->databaseName_, name)) continue;
    // Namesakes may coexist when both share handles, which is what lets Connect borrow a
    // directory.
    if (handleShared_ && other->handleShared_) continue;
    // A database made on demand that no dataset uses gives way to a named one.
    if (other->temporary_ && other->useCount_ == 0 && !other->Destroying()) {
      delete other;
      continue;
    }
    throw EDatabaseError("Database name " + name + " already exists.");
  }
}

void TDorvDatabase::SetDatabaseName(const std::string& value) {
  // Normalised before comparing, so setting "a/b" over "a\b" counts as no change and is accepted
  // even while connected.
  const std::string name = NormalizeEngineName(value);
  if (name == databaseName_) return;
  CheckDisconnected();
  if (!Loading()) CheckDatabaseName(name);
  databaseName_ = name;
}

void TDorvDatabase::SetDirectory(const std::string& value) {
  CheckDisconnected();
  directoryPath_ = NormalizeEngineName(value);
}

void TDorvDatabase::SetRemoteDatabase(const std::string& value) {
  CheckDisconnected();
  remoteDatabase_ = NormalizeEngineName(value);
}

void TDorvDatabase::SetHandleShared(bool value) {
  CheckDisconnected();
  handleShared_ = value;
}

void TDorvDatabase::SetSessionName(const std::string& value) {
  if (value == sessionName_) return;
  CheckDisconnected();
  sessionName_ = value;
  if (Loading()) return;
  BindToNamedSession();
  CheckDatabaseName(databaseName_);
}

void TDorvDatabase::Connect() {
  if (Connected()) return;
  // The handler runs before the name checks and while still disconnected, so it can itself supply
  // the database or session name.
  if (BeforeConnect) BeforeConnect(this);
  if (databaseName_.empty() && !temporary_) throw EDatabaseError(kDatabaseNameMissing);
  TDorvSession* session = SessionList().FindSession(sessionName_);
  if (!session) throw EDatabaseError("Session name " + sessionName_ + " is not valid.");
  Bind(session);
  // Entering the session lock starts the session.
  TDorvSession::TLockGuard guard(*session);
  if (handleShared_) {
    for (TDorvDatabase* other : session->Databases()) {
      if (other != this && other->Connected() && SameTextNoCase(other->databaseName_, databaseName_)) {
        // The pointer is borrowed, not reopened. The flag tells ReleaseDirectory to drop it
        // without closing; the lender may itself be a borrower.
        directory_ = other->directory_;
        sharedDirectory_ = true;
        return;
      }
    }
  }
  // A path is not passed as a name. A temporary database opened as "C:/Data" has "C:\Data" as both
  // name and directory path, so the engine gets an empty name and that path.
  const std::string engineName = IsPathName(databaseName_) ? std::string() : databaseName_;
  directory_ = session->EngineSession()->OpenDirectory(engineName, directoryPath_);
  sharedDirectory_ = false;
}

void TDorvDatabase::Disconnect() {
  if (!Connected()) return;
  while (!dataSets_.empty()) {
    TDorvDataSetLink* last = dataSets_.back();
    last->CloseDataSet();
    // Guarantees progress: a dataset that did not remove itself is taken off here, otherwise the
    // loop would close it forever. The pointer is only compared, as the dataset may be gone.
    if (!dataSets_.empty() && dataSets_.back() == last) dataSets_.pop_back();
  }
  ReleaseDirectory();
  useCount_ = 0;
}

void TDorvDatabase::ReleaseDirectory() {
  // The fields are cleared before anything is closed, so a nested Disconnect finds the database
  // unconnected and returns at once.
  TDataDirectory* directory = directory_;
  const bool shared = sharedDirectory_;
  directory_ = nullptr;
  sharedDirectory_ = false;
  // A dataset closing during Disconnect may already have disconnected this database.
  if (!directory || shared || !session_) return;
  // Databases sharing this directory must not outlive it: they disconnect first.
  const std::vector<TDorvDatabase*> others = session_->Databases();
  for (TDorvDatabase* other : others)
    if (other != this && other->sharedDirectory_ && other->directory_ == directory) other->Disconnect();
  if (TDataSession* engine = session_->EngineSession()) {
    std::lock_guard<std::recursive_mutex> guard(SessionList().SessionLock());
    engine->CloseDirectory(directory);
  }
}

bool TDorvDatabase::InTransaction() const { return directory_ && directory_->InTransaction(); }

void TDorvDatabase::StartTransaction() {
  if (!Connected()) throw EDatabaseError(kClosedDatabase);
  // The transaction belongs to the directory, not the component. If A and B share one and A starts
  // a transaction, B.InTransaction() is true and B.StartTransaction() throws.
  if (directory_->InTransaction())
    throw EDatabaseError("Database " + databaseName_ + " already has an active transaction.");
  directory_->StartTransaction();
}

void TDorvDatabase::Commit(bool forceFlush) {
  if (!Connected()) throw EDatabaseError(kClosedDatabase);
  if (!directory_->InTransaction()) throw EDatabaseError("Database " + databaseName_ + " has no active transaction.");
  directory_->Commit(true, forceFlush);
}

void TDorvDatabase::Rollback() {
  if (!Connected()) throw EDatabaseError(kClosedDatabase);
  if (!directory_->InTransaction()) throw EDatabaseError("Database " + databaseName_ + " has no active transaction.");
  directory_->Rollback();
}

void TDorvDatabase::AddDataSet(TDorvDataSetLink* dataSet) {
  // Adding a dataset twice keeps its first position, so it is closed once and in its original
  // order.
  if (std::find(dataSets_.begin(), dataSets_.end(), dataSet) == dataSets_.end()) dataSets_.push_back(dataSet);
}

void TDorvDatabase::RemoveDataSet(TDorvDataSetLink* dataSet) {
  dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), dataSet), dataSets_.end());
}

}  // namespace dorv
