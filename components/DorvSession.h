#pragma once
// TDorvSession is the session component: one engine session (TDataSession) with its settings,
// started on demand and stopped when freed. It registers in SessionList; the first session
// registered (the "Default" session) uses the engine's default engine session and starts and
// stops the engine, every other session has an engine session of its own. Database components
// bound to it are listed, not owned (except the temporary ones it creates on demand, which it
// owns). A session, with its databases and datasets, is used by one thread at a time; its
// session-level operations run under the process-wide session lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/DataSession.h"
#include "platform/components/Component.h"

namespace dorv {

class TDorvDatabase;

enum class TLockProtocol : uint8_t { lpPessimistic = 0, lpOptimistic = 1 };
enum class TSessionType : uint8_t { stLocal, stRemote };
enum class TRemoteType : uint8_t { rtLAN, rtInternet };

inline constexpr const char* kDorvEngineVersion = "3.30";
inline constexpr uint16_t kMaxProgressSteps = 100;

class TDorvSession : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TDorvSession* sender)>;
  using TPasswordEvent = std::function<void(TDorvSession* sender, bool& continueOpen)>;
  using TRemoteLoginEvent = std::function<void(TDorvSession* sender, std::string& user, std::string& password)>;
  using TRemoteTraceEvent = std::function<void(TDorvSession* sender, const std::string& message)>;

  explicit TDorvSession(TComponent* owner = nullptr);
  ~TDorvSession() override;

  bool Active() const { return engine_ != nullptr; }
  void SetActive(bool value);

  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  // The automatic number, or -1 when none.
  int AutoNumber() const { return autoNumber_; }

  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);
  // The form keeps SessionName only when the session does not name itself.
  bool SessionNameStored() const { return !autoSessionName_; }

  void SetName(const std::string& name) override;

  bool ForceBufferFlush() const { return forceBufferFlush_; }
  void SetForceBufferFlush(bool value);
  // How disk tables opened through this session guard their files (a rollback journal per
  // table): none, process (the default: safe against a killed process) or full (also against a
  // power cut).
  TDurability Durability() const { return durability_; }
  void SetDurability(TDurability value);
  bool KeepConnections() const { return keepConnections_; }
  void SetKeepConnections(bool value) { keepConnections_ = value; }
  uint8_t LockRetryCount() const { return lockRetryCount_; }
  void SetLockRetryCount(uint8_t value);
  uint16_t LockWaitTime() const { return lockWaitTime_; }
  void SetLockWaitTime(uint16_t value);
  const std::string& PrivateDir() const { return privateDir_; }
  void SetPrivateDir(const std::string& value);
  uint16_t ProgressSteps() const { return progressSteps_; }
  // A value above 100 is ignored.
  void SetProgressSteps(uint16_t value);
  bool StrictChangeDetection() const { return strictChangeDetection_; }
  void SetStrictChangeDetection(bool value);

  // Local or remote; requires an inactive session. A remote session refuses to start: remote
  // engine access is not part of this engine.
  TSessionType SessionType() const { return sessionType_; }
  void SetSessionType(TSessionType value);

  // ---- Accepted without effect --------------------------------------------------------------
  // Kept and read back so that forms and callers that set them keep working, but nothing acts
  // on them here: the remote settings serve remote engine access (each requires an inactive
  // session), the lock protocol is passed to the engine session, where no lock routine reads it,
  // and OnRemoteLogin and OnRemoteTrace are never raised. The engine version is fixed: writes
  // are ignored.
  std::string EngineVersion() const { return kDorvEngineVersion; }
  void SetEngineVersion(const std::string&) {}
  TLockProtocol LockProtocol() const { return lockProtocol_; }
  void SetLockProtocol(TLockProtocol value);
  TRemoteType RemoteType() const { return remoteType_; }
  void SetRemoteType(TRemoteType value);
  const std::string& RemoteHost() const { return remoteHost_; }
  void SetRemoteHost(const std::string& value);
  const std::string& RemoteAddress() const { return remoteAddress_; }
  void SetRemoteAddress(const std::string& value);
  uint16_t RemotePort() const { return remotePort_; }
  void SetRemotePort(uint16_t value);
  const std::string& RemoteService() const { return remoteService_; }
  void SetRemoteService(const std::string& value);
  bool RemoteTrace() const { return remoteTrace_; }
  void SetRemoteTrace(bool value);
  const std::string& RemoteUser() const { return remoteUser_; }
  void SetRemoteUser(const std::string& value);
  // Kept in memory only; never written to a form or a log.
  const std::string& RemotePassword() const { return remotePassword_; }
  void SetRemotePassword(const std::string& value);

  TRemoteLoginEvent OnRemoteLogin;
  TRemoteTraceEvent OnRemoteTrace;
  // ---- End of the settings accepted without effect -------------------------------------------

  TNotifyEvent OnStartup;
  TPasswordEvent OnPassword;

  // The five cache limits copied over the engine session's when the session starts.
  const TBufferLimits& BufferLimits() const { return bufferLimits_; }
  void SetBufferLimits(const TBufferLimits& limits) { bufferLimits_ = limits; }

  // Passwords for encrypted tables, passed to the engine session (which is started first).
  void AddPassword(const std::string& password);
  void RemovePassword(const std::string& password);
  void RemoveAllPasswords();
  // Asked when an encrypted table needs a password: OnPassword's answer, else false (a server
  // has no one to ask).
  bool RequestPassword();

  // The database component a dataset uses: a bound one of that name (with an owner, a connected
  // one of that owner first), else a temporary one created here; connected, its use count
  // incremented.
  TDorvDatabase& OpenDatabase(const std::string& databaseName, TComponent* owner = nullptr);
  // A dataset no longer uses the database.
  void CloseDatabase(TDorvDatabase& database);
  // The bound database of that name (case-insensitive), or null.
  TDorvDatabase* FindDatabase(const std::string& databaseName) const;
  // A copy of the bound databases, taken under the process-wide session lock.
  std::vector<TDorvDatabase*> Databases() const;

  bool IsDefault() const { return default_; }
  // The engine session while active, else null.
  TDataSession* EngineSession() const { return engine_; }
  int LockDepth() const { return lockDepth_; }

  // The session lock: the first entry takes the process-wide lock, starts the session when it is
  // inactive and makes its engine session current.
  void EnterSessionLock();
  void LeaveSessionLock();
  class TLockGuard {
   public:
    explicit TLockGuard(TDorvSession& session) : session_(session) { session_.EnterSessionLock(); }
    ~TLockGuard() { session_.LeaveSessionLock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

   private:
    TDorvSession& session_;
  };

  // Gives the session's name to the owner's table, query and database components.
  void PropagateSessionName();

  void Notification(TComponent* component, bool inserted) override;

 protected:
  void Loaded() override;

 private:
  friend class TDorvSessionList;
  friend class TDorvDatabase;

  TDataSession* engine_ = nullptr;           // the engine session while active
  std::unique_ptr<TDataSession> ownEngine_;  // owned engine session of a non-default session
  // Bound database components, not owned. Guarded by the process-wide session lock: a database
  // component binds to the default session while it is made, on whichever thread makes it.
  std::vector<TDorvDatabase*> databases_;
  bool default_ = false;
  int autoNumber_ = -1;
  int lockDepth_ = 0;
  bool streamedActive_ = false;
  bool renaming_ = false;

  bool autoSessionName_ = false;
  std::string sessionName_;
  bool forceBufferFlush_ = false;
  TDurability durability_ = ProcessDurability();
  bool keepConnections_ = true;
  uint8_t lockRetryCount_ = 15;
  uint16_t lockWaitTime_ = 100;
  TLockProtocol lockProtocol_ = TLockProtocol::lpPessimistic;
  std::string privateDir_;
  uint16_t progressSteps_ = 20;
  bool strictChangeDetection_ = false;
  TSessionType sessionType_ = TSessionType::stLocal;
  TRemoteType remoteType_ = TRemoteType::rtLAN;
  std::string remoteHost_;
  std::string remoteAddress_ = "127.0.0.1";
  uint16_t remotePort_ = 12005;
  std::string remoteService_;
  bool remoteTrace_ = false;
  std::string remoteUser_;
  std::string remotePassword_;
  TBufferLimits bufferLimits_{16'384, 8'192, 16'384, 32'768, 8'192};

  void StartSession();
  void StopSession();
  void RenameAutomatically();
  void CheckInactive() const;
  // Stores a setting; while active, under the session lock, and passes it to the engine session.
  template <typename T, typename Apply>
  void ChangeSetting(T& field, const T& value, Apply apply);
  void AddDatabase(TDorvDatabase* database);
  void RemoveDatabase(TDorvDatabase* database);
};

}  // namespace dorv
