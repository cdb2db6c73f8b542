// TWebDorvServerController is the server controller of DorvBook: the framework's settings as this
// application fixes them, and its event handlers: creation (installation settings, the shared
// book when the installation asks for one), new sessions (each gets its session object and its
// book), the search protocol before dispatch, and the back button. The installation settings come
// from DorvBook.ini beside the module. Handlers run on the framework's request threads; the
// controller's own fields are written in OnCreate only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/ReaderSearch.h"
#include "platform/web/ServerController.h"

namespace dorv {

class TWebUserSession;

// Text encodings a book's page files may be written in.
enum class TBookEncoding { Windows1252, Utf8 };

// Installation settings read from the module's .ini file.
struct TDorvBookSettings {
  std::string CacheDir;    // default: <temporary directory>/gbcache
  std::string GuidesHost;  // default: the host the request came to
  std::size_t MaxSearchLength = 1000;  // bytes of a search text at most; 0: no limit
  std::size_t MaxSearchWords = 32;     // words of a search text at most; 0: no limit
  int MaxSessions = 1000;  // live web sessions at most; 0: no cap
  int MaxSessionsPerClient = 100;    // live web sessions of one client; 0: no cap
  double NewSessionsPerClient = 10;  // new sessions a client may start a second; 0: no limit
  int NewSessionsBurst = 30;         // ... and in a row
  std::uint64_t MaxBookMemory = 0;   // bytes of per-session book tables; 0: no cap
  TBookEncoding Encoding = TBookEncoding::Windows1252;  // [book] encoding
  bool SharedBook = false;  // [book] shared: one table for every session
  TBookSearchMode SearchMode = TBookSearchMode::Exact;  // [search] mode
};

// The answer to a search whose session no longer exists (ended, or never started here).
inline constexpr const char* kSessionEndedAnswer =
    "Your search session has ended. Reload the page to search again.";

// The answer to a search text over MaxSearchLength bytes or MaxSearchWords words.
inline constexpr const char* kSearchTooLongAnswer = "The search text is too long.";
// The answer to a search-protocol request that another site's page sent (403).
inline constexpr const char* kCrossSiteAnswer = "Search requests from other sites are refused.";

// Reads `iniFile`; a missing file gives the defaults, a malformed one raises. MaxBookMemory
// defaults to half of the machine's memory.
TDorvBookSettings ReadDorvBookSettings(const std::string& iniFile);

class TWebDorvServerController : public TWebServerControllerBase {
 public:
  TWebDorvServerController();
  ~TWebDorvServerController() override;

  void WebServerControllerBaseCreate(TWebServerControllerBase& sender);
  void WebServerControllerBaseNewSession(TWebSession& session,
                                        std::unique_ptr<TWebAppForm>& vMainForm);
  void WebServerControllerBaseBeforeDispatch(TWebServerControllerBase& sender,
                                            TWebRequest& request, TWebResponse& response,
                                            bool& handled);
  void WebServerControllerBaseBackButton(int submittedSequence, int currentSequence,
                                        const std::string& formName, bool& vHandled,
                                        bool& vExecute);

  // The publisher's guides page for a request that came to `requestHost`.
  std::string GuidesURL(const std::string& requestHost) const;

 private:
  TDorvBookSettings settings_;
  // The loader of the shared book, holding its table; made in OnCreate when the settings ask.
  std::unique_ptr<TWebUserSession> sharedBook_;
  // Pages of the book as last loaded (or, before the first load, found), for the metrics.
  std::atomic<std::size_t> bookPages_{0};
};

}  // namespace dorv
