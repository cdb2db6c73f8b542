#include "app/DorvServerController.h"

#include <INIReader.h>

#include <filesystem>

#include "platform/web/Session.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace dorv {

namespace {

constexpr const char* kSettingsFile = "DorvBook.ini";
constexpr const char* kSettingsSection = "Installation";
constexpr const char* kGuidesPath = "/guides";
constexpr const char* kFallbackHost = "localhost";

// A host name, IPv4 or bracketed IPv6 address with an optional port: nothing that could change
// the meaning of the redirect address.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::string DefaultCacheDir() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "gbcache").string();
}

}  // namespace

TDorvBookSettings ReadDorvBookSettings(const std::string& iniFile) {
  TDorvBookSettings settings;
  settings.CacheDir = DefaultCacheDir();
  std::error_code ec;
  if (!std::filesystem::exists(iniFile, ec)) return settings;
  INIReader reader(iniFile);
  if (reader.ParseError() < 0) throw EWebError("Cannot read the settings file " + iniFile);
  if (reader.ParseError() > 0) {
    throw EWebError("Settings file " + iniFile + ": syntax error on line " +
                       std::to_string(reader.ParseError()));
  }
  std::string cache = reader.Get(kSettingsSection, "CacheDir", "");
  if (!cache.empty()) settings.CacheDir = cache;
  settings.GuidesHost = reader.Get(kSettingsSection, "GuidesHost", "");
  if (!settings.GuidesHost.empty() && !IsHostText(settings.GuidesHost)) {
    throw EWebError("Settings file " + iniFile + ": GuidesHost is not a host name: " +
                       settings.GuidesHost);
  }
  return settings;
}

TWebDorvServerController::TWebDorvServerController() {
  // Settings the framework acts on.
  ExecCmd = "EXEC";
  InternalFilesDir = "Files";
  InternalFilesURL = "/DorvGuide/Files";
  SessionTrackingMethod = TWebSessionTrackingMethod::tmURL;
  SessionTimeout = 10;
  ThreadPoolSize = 32;

  // Settings accepted without effect (see TWebServerControllerBase): kept as the application
  // sets them.
  AppName = "MyApp";
  Description = "My Web Application";
  Version = "9.0.42";
  AuthBeforeNewSession = false;
  AllowSubFolders = true;
  CacheExpiry = 120;
  ComInitialization = TWebComInitialization::ciNone;
  Compression.Enabled = false;
  Compression.Level = 6;
  DebugHTML = false;
  Log = TWebLogOptions::loNone;
  EnableImageToolbar = false;
  ExceptionDisplayMode = TWebShowMessageType::smAlert;
  HistoryEnabled = true;
  Browser32Behaviour.Netscape4As32 = true;
  Browser32Behaviour.Netscape6As32 = true;
  Browser32Behaviour.IExplorer4As32 = true;
  PageTransitions = false;
  Port = 0;
  ReEntryOptions.AutoCreateSession = false;
  RestrictIPs = false;
  RestrictSubnet = false;
  RedirectMsgDelay = 0;
  ServerResizeTimeout = 0;
  ShowResyncWarning = true;
  ShowLoadingAnimation = true;
  SupportedBrowsers = brIE | brGecko | brOpera | brSafari;
  SpecialDeviceSupport = brsIpod | brsIphone;
  SSLOptions.NonSSLRequest = TWebNonSSLRequest::nsAccept;
  SSLOptions.Port = 0;
  SSLOptions.SSLVersion = TWebSSLVersion::sslv3;
  UnknownBrowserAction = TWebUnknownBrowserAction::ubReject;

  OnCreate = [this](TWebServerControllerBase& sender) { WebServerControllerBaseCreate(sender); };
  OnBackButton = [this](int submitted, int current, const std::string& formName, bool& handled,
                        bool& execute) {
    WebServerControllerBaseBackButton(submitted, current, formName, handled, execute);
  };
}

void TWebDorvServerController::WebServerControllerBaseCreate(TWebServerControllerBase&) {
  // The cache folder is a setting of the installation, with a default that exists everywhere.
  settings_ = ReadDorvBookSettings(AppPath() + kSettingsFile);
  CacheDir = settings_.CacheDir;
}

void TWebDorvServerController::WebServerControllerBaseBackButton(int, int, const std::string&,
                                                               bool& vHandled, bool& vExecute) {
  TWebSession* session = CurrentWebSession();
  if (session != nullptr) {
    std::string host;
    if (session->Request() != nullptr) host = session->Request()->Header("host");
    session->TerminateAndRedirect(GuidesURL(host));
  }
  vHandled = true;
  vExecute = false;
}

std::string TWebDorvServerController::GuidesURL(const std::string& requestHost) const {
  std::string host = settings_.GuidesHost;
  if (host.empty()) host = IsHostText(requestHost) ? requestHost : kFallbackHost;
  return "http://" + host + kGuidesPath;
}

namespace {

// Unit initialisation: after uMain's, before the module's start routine.
struct TDorvServerControllerInitialization {
  TDorvServerControllerInitialization() {
    RegisterServerControllerClass([] { return std::make_unique<TWebDorvServerController>(); });
  }
};
__attribute__((init_priority(1002)))
TDorvServerControllerInitialization gDorvServerControllerInitialization;

}  // namespace

}  // namespace dorv
