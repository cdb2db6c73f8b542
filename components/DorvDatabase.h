#pragma once
// TDorvDatabase is the database component: one open directory (TDataDirectory) of its session's
// engine session, a folder on disk or the in-memory database "Memory". It is bound to a session
// component, lists the datasets open through it (not owned) and counts their uses. It is used by
// its session's thread; connecting runs under the process-wide session lock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/components/Component.h"

namespace dorv {

class TDorvSession;
class TDataDirectory;

inline constexpr const char* kMemoryDatabaseName = "Memory";

// What the session and database components need from a table or query component: its
// SessionName, and closing it when its database disconnects. A dataset added with AddDataSet
// removes itself (RemoveDataSet) when it closes or is freed.
class TDorvDataSetLink {
 public:
  virtual ~TDorvDataSetLink() = default;
  virtual const std::string& DataSetSessionName() const = 0;
  virtual void SetDataSetSessionName(const std::string& name) = 0;
  // Closes the dataset; it calls RemoveDataSet (and its session's CloseDatabase) on the way.
  virtual void CloseDataSet() = 0;
};

class TDorvDatabase : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TDorvDatabase* sender)>;

  // Bound to the owner when the owner is a session component, else to the default session.
  explicit TDorvDatabase(TComponent* owner = nullptr);
  ~TDorvDatabase() override;

  bool Connected() const { return directory_ != nullptr; }
  void SetConnected(bool value);

  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& value);
  const std::string& Directory() const { return directoryPath_; }
  void SetDirectory(const std::string& value);
  bool HandleShared() const { return handleShared_; }
  void SetHandleShared(bool value);
  bool KeepConnection() const { return keepConnection_; }
  void SetKeepConnection(bool value) { keepConnection_ = value; }
  const std::string& SessionName() const { return sessionName_; }
  void SetSessionName(const std::string& value);

  // ---- Accepted without effect --------------------------------------------------------------
  // Kept so that forms and callers that set them keep working, but nothing acts on them here.
  // The engine version is fixed: writes are ignored. RemoteDatabase is the database's name on a
  // remote engine, kept for remote sessions (which do not start here).
  std::string EngineVersion() const;
  void SetEngineVersion(const std::string&) {}
  const std::string& RemoteDatabase() const { return remoteDatabase_; }
  void SetRemoteDatabase(const std::string& value);
  // ---- End of the settings accepted without effect -------------------------------------------

  TNotifyEvent BeforeConnect;

  void Connect();
  void Disconnect();

  void StartTransaction();
  void Commit(bool forceFlush = false);
  void Rollback();
  bool InTransaction() const;

  // The bound session component (null only after its session was freed).
  TDorvSession* Session() const { return session_; }
  // The open directory while connected, else null.
  TDataDirectory* DataDirectory() const { return directory_; }
  bool Temporary() const { return temporary_; }
  bool SharedDirectory() const { return sharedDirectory_; }
  int UseCount() const { return useCount_; }

  // Datasets open through this database; Disconnect closes them, last first.
  void AddDataSet(TDorvDataSetLink* dataSet);
  void RemoveDataSet(TDorvDataSetLink* dataSet);
  const std::vector<TDorvDataSetLink*>& DataSets() const { return dataSets_; }

 protected:
  void Loaded() override;

 private:
  friend class TDorvSession;

  TDorvSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
  std::vector<TDorvDataSetLink*> dataSets_;  // not owned
  int useCount_ = 0;
  bool temporary_ = false;
  bool sharedDirectory_ = false;  // the directory belongs to another database component
  bool streamedConnected_ = false;

  std::string databaseName_;
  std::string directoryPath_;
  std::string remoteDatabase_;
  bool handleShared_ = false;
  bool keepConnection_ = true;
  std::string sessionName_;

  void CheckDisconnected() const;
  void Bind(TDorvSession* session);
  void BindToNamedSession();
  void CheckDatabaseName(const std::string& name);
  void ReleaseDirectory();
};

// Engine names use `\` as separator: every `/` becomes `\`.
std::string NormalizeEngineName(const std::string& name);

}  // namespace dorv
