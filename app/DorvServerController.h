// TWebDorvServerController is the server controller of DorvBook: the framework's settings as this
// application fixes them, and its event handlers. The installation settings (cache folder, host
// of the publisher's guides page) come from DorvBook.ini beside the module.
#pragma once

#include <string>

#include "platform/web/ServerController.h"

namespace dorv {

// Installation settings read from the module's .ini file.
struct TDorvBookSettings {
  std::string CacheDir;    // default: <temporary directory>/gbcache
  std::string GuidesHost;  // default: the host the request came to
};

// Reads `iniFile`; a missing file gives the defaults, a malformed one raises.
TDorvBookSettings ReadDorvBookSettings(const std::string& iniFile);

class TWebDorvServerController : public TWebServerControllerBase {
 public:
  TWebDorvServerController();

  void WebServerControllerBaseCreate(TWebServerControllerBase& sender);
  void WebServerControllerBaseBackButton(int submittedSequence, int currentSequence,
                                        const std::string& formName, bool& vHandled,
                                        bool& vExecute);

  // The publisher's guides page for a request that came to `requestHost`.
  std::string GuidesURL(const std::string& requestHost) const;

 private:
  TDorvBookSettings settings_;
};

}  // namespace dorv
