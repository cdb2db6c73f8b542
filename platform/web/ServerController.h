// TIWServerControllerBase is the application-wide object of the framework: the settings of the
// web application and its events. The application derives its controller from it, sets its
// handlers in the constructor and registers the class; the framework creates one instance after
// start-up, sets its application path and raises OnCreate. Settings are written before the
// server starts and only read afterwards, so request threads read them without a lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dorv {

class TIWAppForm;
class TIWApplication;
class TIWRequest;
class TIWResponse;

enum class TIWComInitialization { ciNone, ciMultiThreaded, ciNormal };
enum class TIWLogOptions { loNone, loFile };
enum class TIWShowMessageType { smAlert, smNewWindow, smSameWindow, smSameWindowFrame };
enum class TIWSessionTrackingMethod { tmURL, tmHiddenFields, tmCookie };
enum class TIWUnknownBrowserAction { ubContinue, ubReject };
enum class TIWNonSSLRequest { nsAccept, nsRedirect, nsBlock };
enum class TIWSSLVersion { sslv2, sslv3, sslTLSv1, sslvSSLv23 };

// Browser families and special devices, as bit sets.
enum TIWBrowser : unsigned { brIE = 1, brGecko = 2, brOpera = 4, brSafari = 8 };
enum TIWSpecialDevice : unsigned { brsIpod = 1, brsIphone = 2 };

struct TIWCompression {
  bool Enabled = false;
  int Level = 6;
};

struct TIWBrowser32Behaviour {
  bool Netscape4As32 = true;
  bool Netscape6As32 = true;
  bool IExplorer4As32 = true;
};

struct TIWReEntryOptions {
  bool AutoCreateSession = false;
};

struct TIWSSLOptions {
  TIWNonSSLRequest NonSSLRequest = TIWNonSSLRequest::nsAccept;
  int Port = 0;
  TIWSSLVersion SSLVersion = TIWSSLVersion::sslv3;
};

class TIWServerControllerBase {
 public:
  TIWServerControllerBase() = default;
  virtual ~TIWServerControllerBase() = default;
  TIWServerControllerBase(const TIWServerControllerBase&) = delete;
  TIWServerControllerBase& operator=(const TIWServerControllerBase&) = delete;

  // Settings.
  std::string AppName = "MyApp";
  std::string Description = "My Web Application";
  std::string Version = "9.0.42";
  bool AuthBeforeNewSession = false;
  bool AllowSubFolders = true;
  int CacheExpiry = 120;  // minutes
  TIWComInitialization ComInitialization = TIWComInitialization::ciNone;
  TIWCompression Compression;
  bool DebugHTML = false;
  TIWLogOptions Log = TIWLogOptions::loNone;
  bool EnableImageToolbar = false;
  TIWShowMessageType ExceptionDisplayMode = TIWShowMessageType::smAlert;
  std::string ExecCmd = "EXEC";
  bool HistoryEnabled = true;
  std::string InternalFilesDir = "Files";
  std::string InternalFilesURL = "/DorvGuide/Files";
  TIWBrowser32Behaviour Browser32Behaviour;
  bool PageTransitions = false;
  int Port = 0;
  TIWReEntryOptions ReEntryOptions;
  bool RestrictIPs = false;
  bool RestrictSubnet = false;
  int RedirectMsgDelay = 0;
  int ServerResizeTimeout = 0;
  TIWSessionTrackingMethod SessionTrackingMethod = TIWSessionTrackingMethod::tmURL;
  int SessionTimeout = 10;  // minutes without a request; 0: sessions never time out
  bool ShowResyncWarning = true;
  bool ShowLoadingAnimation = true;
  unsigned SupportedBrowsers = brIE | brGecko | brOpera | brSafari;
  unsigned SpecialDeviceSupport = brsIpod | brsIphone;
  TIWSSLOptions SSLOptions;
  int ThreadPoolSize = 32;
  TIWUnknownBrowserAction UnknownBrowserAction = TIWUnknownBrowserAction::ubReject;
  std::string CacheDir;

  // Events.
  std::function<void(TIWServerControllerBase& sender)> OnCreate;
  std::function<void(TIWApplication& session, std::unique_ptr<TIWAppForm>& vMainForm)>
      OnNewSession;
  std::function<void(TIWServerControllerBase& sender, TIWRequest& request,
                     TIWResponse& response, bool& handled)>
      OnBeforeDispatch;
  std::function<void(int submittedSequence, int currentSequence, const std::string& formName,
                     bool& vHandled, bool& vExecute)>
      OnBackButton;

  // Folder of the module file, ending in '/'; set by the framework before OnCreate.
  const std::string& AppPath() const { return appPath_; }
  void SetAppPath(std::string path) { appPath_ = std::move(path); }

 private:
  std::string appPath_;
};

using TIWServerControllerFactory = std::function<std::unique_ptr<TIWServerControllerBase>()>;

// Registers the application's controller class; a later registration replaces an earlier one.
void RegisterServerControllerClass(TIWServerControllerFactory factory);
// A new controller of the registered class, or null when none is registered.
std::unique_ptr<TIWServerControllerBase> CreateServerController();

}  // namespace dorv
