// TWebServer is the framework's server module: it owns the controller, the session list, the
// request thread pool and the session time-out sweeper, and dispatches each request (before-
// dispatch event, internal files, new sessions, page requests). One instance per loaded module;
// Dispatch runs on any pool thread, Start and Stop on the thread that loads and unloads the module.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Mutex.h"
#include "platform/web/ServerController.h"
#include "platform/web/Session.h"
#include "platform/web/SessionCounts.h"
#include "platform/web/SessionRate.h"
#include "platform/web/StaticFiles.h"
#include "platform/web/ThreadPool.h"

namespace dorv {

class TWebRequest;
class TWebResponse;

class TWebServer {
 public:
  // Sets the controller's application path, raises its OnCreate and prepares the cache folder
  // and the internal files; failures raise. `protectedFiles` are never served.
  TWebServer(std::unique_ptr<TWebServerControllerBase> controller, std::string appPath,
            std::vector<std::string> protectedFiles);
  ~TWebServer();
  TWebServer(const TWebServer&) = delete;
  TWebServer& operator=(const TWebServer&) = delete;

  // Starts the request threads and the time-out sweeper.
  void Start();
  // Finishes queued requests, stops the threads and ends every session.
  void Stop();
  bool Running() const;

  // Queues a request task on the pool; false when the server does not run.
  bool Submit(std::function<void()> task);

  // Serves one request on the calling thread; never raises.
  void Dispatch(TWebRequest& request, TWebResponse& response);

  // Ends the sessions idle for SessionTimeout minutes at `now` (none when it is 0); the sweeper
  // calls it every second.
  std::size_t EndIdleSessions(TWebSessionList::Clock::time_point now);
  // The controller's admission settings as the session list takes them.
  TWebSessionLimits SessionLimits() const;

  // The module's metrics in the Prometheus text format: live sessions, why sessions ended and
  // why new ones were refused, and what the controller's OnMetrics adds. Any thread.
  std::string MetricsText() const;
  TWebSessionCounts& Counts() { return counts_; }

  TWebServerControllerBase& Controller() { return *controller_; }
  TWebSessionList& Sessions() { return sessions_; }
  const TWebStaticFiles& Files() const { return *files_; }

 private:
  void Route(TWebRequest& request, TWebResponse& response);
  void ServeFile(const std::string& relative, TWebResponse& response);
  void StartSession(TWebRequest& request, TWebResponse& response);
  // The answers to a new session that is not admitted: 429 for the client's own excess, 503
  // when the server has no room.
  void RefuseTooMany(const TWebRequest& request, TWebResponse& response, int retryAfterSeconds);
  void RefuseBusy(const TWebRequest& request, TWebResponse& response);
  void ServePage(TWebRequest& request, TWebResponse& response, int submitted,
                 const std::string& sessionId);
  void RenderPage(TWebSession& session, const TWebRequest& request, TWebResponse& response);
  // Sends the redirect or message of a session that ended during its request.
  bool FinishTerminated(TWebSession& session, TWebResponse& response);
  void ShowException(const std::string& message, const TWebRequest& request,
                     TWebResponse& response);
  void Sweep();

  std::unique_ptr<TWebServerControllerBase> controller_;
  std::unique_ptr<TWebStaticFiles> files_;
  TWebSessionList sessions_;
  TWebSessionCounts counts_;
  TWebSessionRate newSessionRate_;  // configured once, after OnCreate
  mutable os::TMutex poolMutex_;  // guards pool_: requests arrive while the server stops
  std::unique_ptr<TWebThreadPool> pool_ DORV_GUARDED_BY(poolMutex_);
  // Mirrors pool_ != nullptr, written under poolMutex_: every request asks, and the answer is only
  // a hint anyway (Submit decides under the lock).
  std::atomic<bool> running_{false};

  os::TMutex sweepMutex_;
  std::condition_variable sweepWake_;
  bool sweepStop_ DORV_GUARDED_BY(sweepMutex_) = false;
  std::thread sweeper_;
};

}  // namespace dorv
