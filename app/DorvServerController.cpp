#include "app/DorvServerController.h"

#include <INIReader.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/BookText.h"
#include "app/UserSessionUnit.h"
#include "components/Components.h"
#include "platform/web/FieldList.h"
#include "platform/web/Session.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace dorv {

namespace {

// Joined straight onto AppPath(), so that path has to end in a separator.
constexpr const char* kSettingsFile = "DorvBook.ini";
constexpr const char* kSettingsSection = "Installation";
constexpr const char* kBookSection = "book";
// The shared book's table: no web session identifier looks like it.
constexpr const char* kSharedBookTable = "DorvBookShared";
constexpr const char* kGuidesPath = "/guides";
constexpr const char* kFallbackHost = "localhost";

// A host name, IPv4 or bracketed IPv6 address with an optional port: nothing that could change
// the meaning of the redirect address.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    // A slash, an at sign, a question mark, a space or a line break fails here, so the text cannot
    // add a path, a user part or a header line to the address it is put into.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// A plain decimal number ("10", "0.5"); nothing else on the line.
std::optional<double> ParseDecimal(const std::string& text) {
  bool digits = false;
  bool point = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// A whole number of bytes with an optional K, M or G (powers of 1024, either case), below 2^60.
std::optional<std::uint64_t> ParseByteCount(const std::string& text) {
  std::size_t end = text.size();
  unsigned shift = 0;
  if (end > 0) {
    switch (text[end - 1]) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
    }
    if (shift != 0) --end;
  }
  if (end == 0 || end > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (value > (std::uint64_t{1} << (60 - shift))) return std::nullopt;
  return value << shift;
}

std::string DefaultCacheDir() {
  // The error_code form reports a failure instead of throwing, so a host without a usable
  // temporary directory still gets a cache folder.
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "gbcache").string();
}

// A limit of the [Installation] section: a whole number from 0 to `highest`, `fallback` when
// the setting is absent or empty.
std::size_t ReadLimit(const INIReader& reader, const std::string& iniFile, const char* name,
                      std::size_t fallback, long highest) {
  const std::string text = reader.Get(kSettingsSection, name, "");
  if (text.empty()) return fallback;
  long value = -1;
  std::size_t used = 0;
  try {
    value = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 0 || value > highest) {
    throw EWebError("Settings file " + iniFile + ": " + name + " is not a number from 0 to " +
                    std::to_string(highest) + ": " + text);
  }
  return static_cast<std::size_t>(value);
}

// The search text is one the limits let through to the filter.
bool SearchWithinLimits(const std::string& search, const TDorvBookSettings& settings) {
  if (settings.MaxSearchLength > 0 && search.size() > settings.MaxSearchLength) return false;
  return settings.MaxSearchWords == 0 ||
         CountSearchWords(search, settings.MaxSearchWords) <= settings.MaxSearchWords;
}

// A text answer: not markup, in the code page the page reads answers in.
void AnswerText(TWebResponse& response, int status, std::string text) {
  response.StatusCode = status;
  response.ContentType = kPlainTextType;
  response.SetContent(std::move(text));
}

// [search] mode: exact (the default) or reader.
TBookSearchMode ReadSearchMode(const INIReader& reader, const std::string& iniFile) {
  const std::string mode = reader.Get("search", "mode", "exact");
  if (SameText(mode, "exact")) return TBookSearchMode::Exact;
  if (SameText(mode, "reader")) return TBookSearchMode::Reader;
  throw EWebError("Settings file " + iniFile + ": mode must be exact or reader, not " + mode);
}

}  // namespace

TDorvBookSettings ReadDorvBookSettings(const std::string& iniFile) {
  TDorvBookSettings settings;
  settings.CacheDir = DefaultCacheDir();
  settings.MaxBookMemory = MachineMemoryBytes() / 2;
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
  settings.MaxSearchLength = ReadLimit(reader, iniFile, "MaxSearchLength",
                                      settings.MaxSearchLength, 16L << 20);
  settings.MaxSearchWords =
      ReadLimit(reader, iniFile, "MaxSearchWords", settings.MaxSearchWords, 16L << 20);
  auto fail = [&](const std::string& message) {
    throw EWebError("Settings file " + iniFile + ": " + message);
  };
  // A whole number from `min` to `max`, kept as it is when the setting is absent or empty.
  auto readWhole = [&](const char* key, long min, long max, int& out) {
    const std::string text = reader.Get(kSettingsSection, key, "");
    if (text.empty()) return;
    long value = min - 1;
    std::size_t used = 0;
    try {
      value = std::stol(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || value < min || value > max) {
      fail(std::string(key) + " is not a number from " + std::to_string(min) + " to " +
           std::to_string(max) + ": " + text);
    }
    out = static_cast<int>(value);
  };
  readWhole("MaxSessions", 0, 10000000, settings.MaxSessions);
  readWhole("MaxSessionsPerClient", 0, 10000000, settings.MaxSessionsPerClient);
  readWhole("NewSessionsBurst", 1, 1000000, settings.NewSessionsBurst);
  const std::string rate = reader.Get(kSettingsSection, "NewSessionsPerClient", "");
  if (!rate.empty()) {
    std::optional<double> value = ParseDecimal(rate);
    if (!value || *value < 0 || *value > 1000000 || (*value > 0 && *value < 0.001)) {
      fail("NewSessionsPerClient is not a number of sessions a second from 0.001 to 1000000 "
           "(0: no limit): " + rate);
    }
    settings.NewSessionsPerClient = *value;
  }
  const std::string memory = reader.Get(kSettingsSection, "MaxBookMemory", "");
  if (!memory.empty()) {
    std::optional<std::uint64_t> value = ParseByteCount(memory);
    if (!value) {
      fail("MaxBookMemory is not a byte count (a whole number with an optional K, M or G; 0: "
           "no cap): " + memory);
    }
    settings.MaxBookMemory = *value;
  }
  const std::string encoding = reader.Get(kBookSection, "encoding", "windows-1252");
  if (SameText(encoding, "windows-1252")) {
    settings.Encoding = TBookEncoding::Windows1252;
  } else if (SameText(encoding, "utf-8")) {
    settings.Encoding = TBookEncoding::Utf8;
  } else {
    throw EWebError("Settings file " + iniFile +
                    ": encoding must be windows-1252 or utf-8, not " + encoding);
  }
  const std::string shared = reader.Get(kBookSection, "shared", "false");
  if (SameText(shared, "true")) {
    settings.SharedBook = true;
  } else if (!SameText(shared, "false")) {
    throw EWebError("Settings file " + iniFile + ": shared must be true or false, not " + shared);
  }
  settings.SearchMode = ReadSearchMode(reader, iniFile);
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
  OnNewSession = [this](TWebSession& session, std::unique_ptr<TWebAppForm>& vMainForm) {
    WebServerControllerBaseNewSession(session, vMainForm);
  };
  OnBeforeDispatch = [this](TWebServerControllerBase& sender, TWebRequest& request,
                            TWebResponse& response, bool& handled) {
    WebServerControllerBaseBeforeDispatch(sender, request, response, handled);
  };
  // Without a session's name the dispatch handler only answers a fixed text.
  OnAnswersAtOnce = [](const TWebRequest& request) {
    const TWebFieldList& fields =
        request.QueryFields().Count() > 0 ? request.QueryFields() : request.ContentFields();
    return !fields.Values("OPER").empty() && fields.Values("IW_SessionID").empty();
  };
  OnBackButton = [this](int submitted, int current, const std::string& formName, bool& handled,
                        bool& execute) {
    WebServerControllerBaseBackButton(submitted, current, formName, handled, execute);
  };
  OnMetrics = [this](std::string& text) {
    text += "# HELP dorvbook_book_pages Pages of the book.\n";
    text += "# TYPE dorvbook_book_pages gauge\n";
    text += "dorvbook_book_pages " + std::to_string(bookPages_.load()) + "\n";
  };
}

TWebDorvServerController::~TWebDorvServerController() {
  // The framework ends every web session before the controller goes: what is left is the shared
  // book's loader and the components' own sessions. Stopping them frees the engine's memory
  // before the module can be unloaded.
  sharedBook_.reset();
  // The reset has to come before this call. Left to the member's own destruction, the loader would
  // go only after this body, with the components already stopped.
  StopComponents();
}

void TWebDorvServerController::WebServerControllerBaseCreate(TWebServerControllerBase&) {
  // The cache folder is a setting of the installation, with a default that exists everywhere.
  settings_ = ReadDorvBookSettings(AppPath() + kSettingsFile);
  CacheDir = settings_.CacheDir;
  MaxSessions = settings_.MaxSessions;
  MaxSessionsPerClient = settings_.MaxSessionsPerClient;
  NewSessionsPerClient = settings_.NewSessionsPerClient;
  NewSessionsBurst = settings_.NewSessionsBurst;
  // A shared book is loaded once: the sessions hold no book of their own to count.
  MaxSessionMemory = settings_.SharedBook ? 0 : settings_.MaxBookMemory;
  StartComponents();
  auto loader = std::make_unique<TWebUserSession>();
  loader->AppPath = AppPath();
  loader->Encoding = settings_.Encoding;
  loader->SearchMode = settings_.SearchMode;
  bookPages_ = loader->BookFiles().size();
  if (settings_.SharedBook) {
    loader->BuildsExactIndex = true;  // built once, searched by every session
    loader->LoadBook(kSharedBookTable);
    loader->SealBookTable();  // sessions open their own components on it, and only read it
    sharedBook_ = std::move(loader);
  }
}

void TWebDorvServerController::WebServerControllerBaseNewSession(TWebSession& session,
                                                                std::unique_ptr<TWebAppForm>&) {
  auto user = std::make_unique<TWebUserSession>();
  TWebUserSession* data = user.get();
  session.SetData(std::move(user));
  data->AppPath = AppPath();
  data->Encoding = settings_.Encoding;
  data->SearchMode = settings_.SearchMode;
  if (sharedBook_) {
    data->OpenSharedBook(kSharedBookTable);
    data->ReaderBook = sharedBook_->ReaderBook;  // the shared book's one word index
    data->ExactIndex = sharedBook_->ExactIndex;
  } else {
    data->LoadBook(session.Id());
    bookPages_ = data->PageCount;
    SessionList().SetSessionMemory(&session, data->BookTableBytes());
  }
}

void TWebDorvServerController::WebServerControllerBaseBeforeDispatch(TWebServerControllerBase&,
                                                                    TWebRequest& request,
                                                                    TWebResponse& response,
                                                                    bool& handled) {
  const TWebFieldList& fields =
      request.QueryFields().Count() > 0 ? request.QueryFields() : request.ContentFields();
  if (fields.Values("OPER").empty()) return;
  // A page of another site must not drive a reader's session; browsers mark its requests.
  if (request.Header("sec-fetch-site") == "cross-site") {
    AnswerText(response, 403, kCrossSiteAnswer);
    handled = true;
    return;
  }
  // Refused before the session waits for its lock and before the filter is parsed: the cost of
  // a search grows with its words.
  if (fields.Values("OPER") == "SEARCHBOOK" &&
      !SearchWithinLimits(fields.Values("SEARCHSTRING"), settings_)) {
    AnswerText(response, 200, kSearchTooLongAnswer);
    handled = true;
    return;
  }
  std::string answer;
  // An empty name names no session: the list's lock is left to the searches.
  const std::string sessionName = fields.Values("IW_SessionID");
  TWebSession* session =
      sessionName.empty() ? nullptr : SessionList().LookupAndLock(sessionName, 0);
  if (session == nullptr) {
    // No live session of that name: nothing to search and nothing to unlock.
    answer = kSessionEndedAnswer;
  } else {
    try {
      if (fields.Values("OPER") != "SEARCHBOOK") {
        answer = "Invalid request";
      } else if (auto* user = dynamic_cast<TWebUserSession*>(session->Data())) {
        SessionList().MarkSearched(session);  // a reader: kept through floods of new sessions
        answer = user->SearchBook(fields.Values("SEARCHSTRING"));
      } else {
        answer = kSessionEndedAnswer;  // a session whose start did not complete
      }
    } catch (...) {
      SessionList().Unlock(session);
      throw;
    }
    SessionList().Unlock(session);
  }
  // Only the result list is markup; every other answer is text.
  if (answer.compare(0, kAnswerHead.size(), kAnswerHead) != 0) response.ContentType = kPlainTextType;
  response.SetContent(std::move(answer));
  handled = true;
}

void TWebDorvServerController::WebServerControllerBaseBackButton(int, int, const std::string&,
                                                               bool& vHandled, bool& vExecute) {
  TWebSession* session = CurrentWebSession();
  if (session != nullptr) {
    std::string host;
    // Without a request the host stays empty, and GuidesURL falls back to the configured host or
    // localhost.
    if (session->Request() != nullptr) host = session->Request()->Header("host");
    session->TerminateAndRedirect(GuidesURL(host));
  }
  // Set with or without a session, so the event counts as dealt with and is not executed.
  vHandled = true;
  vExecute = false;
}

std::string TWebDorvServerController::GuidesURL(const std::string& requestHost) const {
  std::string host = settings_.GuidesHost;
  // The configured host was checked when it was read. The request's host comes from the client, so
  // it is checked here, and an empty or refused one becomes localhost.
  if (host.empty()) host = IsHostText(requestHost) ? requestHost : kFallbackHost;
  return "http://" + host + kGuidesPath;
}

namespace {

// Unit initialisation: after uMain's, before the module's start routine.
struct TDorvServerControllerInitialization {
  TDorvServerControllerInitialization() {
    // Registers only a factory: the controller itself is made when the framework calls it.
    RegisterServerControllerClass([] { return std::make_unique<TWebDorvServerController>(); });
  }
};
__attribute__((init_priority(1002)))
TDorvServerControllerInitialization gDorvServerControllerInitialization;

}  // namespace

}  // namespace dorv
