// TWebServerControllerBase is the application-wide object of the framework: the settings of the
// web application and its events. The application derives its controller from it, sets its
// handlers in the constructor and registers the class; the framework creates one instance after
// start-up, sets its application path and raises OnCreate. Settings are written before the
// server starts and only read afterwards, so request threads read them without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dorv {

class TWebAppForm;
class TWebSession;
class TWebSessionList;
class TWebRequest;
class TWebResponse;

// Kinds of the settings below. Each holds the values the application uses; the framework has
// no other behaviour to choose. All but TWebSessionTrackingMethod belong to settings accepted
// without effect.
enum class TWebComInitialization { ciNone };
enum class TWebLogOptions { loNone };
enum class TWebShowMessageType { smAlert };
enum class TWebSessionTrackingMethod { tmURL };  // the session identifier travels in the URL
enum class TWebUnknownBrowserAction { ubReject };
enum class TWebNonSSLRequest { nsAccept };
enum class TWebSSLVersion { sslv3 };

// Browser families and special devices, as bit sets.
enum TWebBrowser : unsigned { brIE = 1, brGecko = 2, brOpera = 4, brSafari = 8 };
enum TWebSpecialDevice : unsigned { brsIpod = 1, brsIphone = 2 };

struct TWebCompression {
  bool Enabled = false;
  int Level = 6;
};

struct TWebBrowser32Behaviour {
  bool Netscape4As32 = true;
  bool Netscape6As32 = true;
  bool IExplorer4As32 = true;
};

struct TWebReEntryOptions {
  bool AutoCreateSession = false;
};

struct TWebSSLOptions {
  TWebNonSSLRequest NonSSLRequest = TWebNonSSLRequest::nsAccept;
  int Port = 0;
  TWebSSLVersion SSLVersion = TWebSSLVersion::sslv3;
};

class TWebServerControllerBase {
 public:
  TWebServerControllerBase() = default;
  virtual ~TWebServerControllerBase() = default;
  TWebServerControllerBase(const TWebServerControllerBase&) = delete;
  TWebServerControllerBase& operator=(const TWebServerControllerBase&) = delete;

  // Settings the framework acts on.
  std::string ExecCmd = "EXEC";  // path segment of page requests: /<ExecCmd>/<sequence>/<session>
  std::string InternalFilesDir = "Files";  // folder below the module served as internal files
  std::string InternalFilesURL = "/DorvGuide/Files";
  TWebSessionTrackingMethod SessionTrackingMethod = TWebSessionTrackingMethod::tmURL;
  int SessionTimeout = 10;  // minutes without a request; 0: sessions never time out
  int ThreadPoolSize = 32;  // request threads
  // Admission of new sessions (Session.h tells the order in which idle sessions end to make
  // room). 0 turns each limit off.
  int MaxSessions = 0;           // live web sessions at most
  int MaxSessionsPerClient = 0;  // live web sessions of one client at most
  double NewSessionsPerClient = 0;  // new sessions a client may start a second, on average
  int NewSessionsBurst = 0;         // ... and in a row; beyond either, a 429 answer
  std::uint64_t MaxSessionMemory = 0;  // bytes the sessions' data objects report at most
  std::string CacheDir;     // created at start when set

  // ---- Accepted without effect ----------------------------------------------------------------
  // Kept with the controller and read back, but nothing acts on them: the host does HTTP, TLS
  // (SSLOptions), compression, logging and browser handling (SupportedBrowsers,
  // Browser32Behaviour, UnknownBrowserAction) itself, there is no COM to initialise, and pages
  // have no toolbar, history or transitions of the framework's own.
  std::string AppName = "MyApp";
  std::string Description = "My Web Application";
  std::string Version = "9.0.42";
  bool AuthBeforeNewSession = false;
  bool AllowSubFolders = true;
  int CacheExpiry = 120;  // minutes
  TWebComInitialization ComInitialization = TWebComInitialization::ciNone;
  TWebCompression Compression;
  bool DebugHTML = false;
  TWebLogOptions Log = TWebLogOptions::loNone;
  bool EnableImageToolbar = false;
  TWebShowMessageType ExceptionDisplayMode = TWebShowMessageType::smAlert;
  bool HistoryEnabled = true;
  TWebBrowser32Behaviour Browser32Behaviour;
  bool PageTransitions = false;
  int Port = 0;
  TWebReEntryOptions ReEntryOptions;
  bool RestrictIPs = false;
  bool RestrictSubnet = false;
  int RedirectMsgDelay = 0;
  int ServerResizeTimeout = 0;
  bool ShowResyncWarning = true;
  bool ShowLoadingAnimation = true;
  unsigned SupportedBrowsers = brIE | brGecko | brOpera | brSafari;
  unsigned SpecialDeviceSupport = brsIpod | brsIphone;
  TWebSSLOptions SSLOptions;
  TWebUnknownBrowserAction UnknownBrowserAction = TWebUnknownBrowserAction::ubReject;
  // ---- End of the settings accepted without effect ----------------------------------------------

  // Events.
  std::function<void(TWebServerControllerBase& sender)> OnCreate;
  std::function<void(TWebSession& session, std::unique_ptr<TWebAppForm>& vMainForm)>
      OnNewSession;
  std::function<void(TWebServerControllerBase& sender, TWebRequest& request,
                     TWebResponse& response, bool& handled)>
      OnBeforeDispatch;
  // True for a request OnBeforeDispatch answers at once, touching no session and running no
  // search: the module then serves it on the host's own thread, sparing the hop to its pool.
  std::function<bool(const TWebRequest& request)> OnAnswersAtOnce;
  std::function<void(int submittedSequence, int currentSequence, const std::string& formName,
                     bool& vHandled, bool& vExecute)>
      OnBackButton;
  // Appends the application's own metric lines (Prometheus text format) to the module's
  // metrics; runs on the host's monitoring thread, so it reads only thread-safe state.
  std::function<void(std::string& text)> OnMetrics;

  // Folder of the module file, ending in '/'; set by the framework before OnCreate.
  const std::string& AppPath() const { return appPath_; }
  void SetAppPath(std::string path) { appPath_ = std::move(path); }

  // The framework's live web sessions (look-up-and-lock, unlock); set before OnCreate.
  TWebSessionList& SessionList() const { return *sessionList_; }
  void SetSessionList(TWebSessionList* list) { sessionList_ = list; }

 private:
  std::string appPath_;
  TWebSessionList* sessionList_ = nullptr;  // owned by the server module
};

// The machine's physical memory in bytes, 0 when the system does not tell; installations size
// MaxSessionMemory from it.
std::uint64_t MachineMemoryBytes();

using TWebServerControllerFactory = std::function<std::unique_ptr<TWebServerControllerBase>()>;

// Registers the application's controller class; a later registration replaces an earlier one.
void RegisterServerControllerClass(TWebServerControllerFactory factory);
// A new controller of the registered class, or null when none is registered.
std::unique_ptr<TWebServerControllerBase> CreateServerController();

}  // namespace dorv
