/*
 * Answers web requests from sessions that live on between them. The root path creates a session
 * and renders its first page, a path with a page number and a session id continues that session,
 * and paths under the internal files folder are answered from disk. Dispatch is the way in and
 * turns an exception from a controller event or a page into a 500 answer. A session comes locked
 * from the list, holds the request while its page is made, and is released on the normal and the
 * exception path alike. Start brings up the request pool and a sweeper thread; Stop ends the pool,
 * then the sweeper, then the sessions, so that the last sessions end after the threads that use
 * them.
 */
#include "platform/web/Server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/web/AppForm.h"
#include "platform/web/FieldList.h"
#include "platform/web/FileNames.h"
#include "platform/web/SessionId.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace dorv {

namespace fs = std::filesystem;

namespace {

// The wait between two sweeps, so an idle session can outlive its time-out by about this long.
// Stop does not have to sit it out, because it wakes the sweeper.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Retry-After of a client whose own sessions are all in use, and of a full server.
constexpr int kClientFullRetrySeconds = 5;
constexpr int kServerBusyRetrySeconds = 60;

// Clamps a signed setting before the cast: -1 becomes 0, where a plain cast to the unsigned type
// would turn it into a huge limit.
std::size_t NonNegative(int value) { return static_cast<std::size_t>(std::max(value, 0)); }

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && SameText(std::string_view(text).substr(0, prefix.size()), prefix);
}

// Parses "/<ExecCmd>/<track>/<session>"; false for any other path.
bool ParseExecPath(const std::string& path, const std::string& execCmd, int& track,
                   std::string& sessionId) {
  // Empty segments are dropped, so doubled or trailing slashes do not matter. With the command
  // "EXEC", both "/EXEC/3/abc" and "//EXEC/3/abc/" give track 3 and session "abc".
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The last segment has no slash after it, so its end is set to the path's size; pos then becomes
  // size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  if (parts.size() != 3 || !SameText(parts[0], execCmd)) return false;
  // Nine digits reach at most 999999999, which fits a 32-bit int; a tenth could overflow the sum
  // below.
  if (parts[1].empty() || parts[1].size() > 9) return false;
  // The track is built up in place, so "12x" leaves 12 in it and returns false. The outputs count
  // only when the result is true.
  track = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return false;
    track = track * 10 + (c - '0');
  }
  sessionId = parts[2];
  return true;
}

// `text` without the folder `folder` (ending in '/'), under its given and its real name: a
// path below it reads relative to it, the folder itself as ".".
std::string WithoutFolder(std::string text, const std::string& folder) {
  // An empty folder or "/" must stop here. Without its slash such a name is the empty string,
  // which is found at each position, so the replacement below would go on inserting dots without
  // end.
  if (folder.size() <= 1) return text;
  std::vector<std::string> names = {folder};
  std::error_code ec;
  // Messages may carry the path with symbolic links resolved, so the real name is removed as well.
  // When it cannot be determined, the given name alone is used.
  std::string real = fs::weakly_canonical(folder, ec).string();
  if (!ec && !real.empty()) {
    if (real.back() != '/') real.push_back('/');
    if (real != folder && real.size() > 1) names.push_back(real);
  }
  auto replaceAll = [&text](const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
      text.replace(at, what.size(), with);
      // The search resumes behind the inserted text, so a replacement is not itself searched
      // again.
      at += with.size();
    }
  };
  for (const std::string& name : names) {
    // The form with the slash goes first. For the folder "/srv/app/", "/srv/app/data/x" becomes
    // "data/x" and a bare "/srv/app" becomes "."; in the other order the first would read
    // "./data/x".
    replaceAll(name, "");
    replaceAll(name.substr(0, name.size() - 1), ".");
  }
  return text;
}

}  // namespace

// The order of the steps matters: OnCreate can change the controller's settings, so the cache
// folder, the internal files folder and the session rate are read after it has run. The path and
// the session list are set before it, so the event finds them in place. The controller is taken
// over by this object, and a null one raises before anything uses it.
TWebServer::TWebServer(std::unique_ptr<TWebServerControllerBase> controller, std::string appPath,
                     std::vector<std::string> protectedFiles)
    : controller_(std::move(controller)) {
  if (!controller_) throw EWebError("No server controller class is registered.");
  if (!appPath.empty() && appPath.back() != '/') appPath.push_back('/');
  controller_->SetAppPath(appPath);
  controller_->SetSessionList(&sessions_);
  if (controller_->OnCreate) controller_->OnCreate(*controller_);
  if (!controller_->CacheDir.empty()) {
    std::error_code ec;
    fs::create_directories(controller_->CacheDir, ec);
    if (ec) {
      throw EWebError("Cannot create the cache folder " + controller_->CacheDir + ": " +
                         ec.message());
    }
  }
  // The configured folder name is looked up without regard to case, so its spelling may differ
  // from the entry on disk.
  std::string filesDir = FindEntryNoCase(appPath, controller_->InternalFilesDir);
  files_ = std::make_unique<TWebStaticFiles>(filesDir, std::move(protectedFiles));
  newSessionRate_.Configure(controller_->NewSessionsPerClient, controller_->NewSessionsBurst);
  sessions_.SetCounts(&counts_);
}

// Stop can run twice, so an earlier explicit call does no harm: the second finds no pool and no
// thread to join.
TWebServer::~TWebServer() { Stop(); }

void TWebServer::Start() {
  {
    os::TLockGuard guard(poolMutex_);
    // A second Start while the pool exists changes nothing. Going on would assign to a sweeper
    // thread that is still joinable, which terminates the program.
    if (pool_) return;
    pool_ = std::make_unique<TWebThreadPool>(controller_->ThreadPoolSize);
    running_.store(true, std::memory_order_release);
  }
  {
    os::TLockGuard guard(sweepMutex_);
    // Stop leaves this flag set, so it is cleared before the thread starts; otherwise the sweeper
    // of a restarted server would leave its loop at once.
    sweepStop_ = false;
  }
  sweeper_ = std::thread([this] { Sweep(); });
}

void TWebServer::Stop() {
  std::unique_ptr<TWebThreadPool> pool;
  {
    os::TLockGuard guard(poolMutex_);
    // The pool is moved out under the lock but stopped after the lock is released. Submit can then
    // return false right away while the queued requests finish, instead of blocking on the mutex.
    pool = std::move(pool_);
    running_.store(false, std::memory_order_release);
  }
  // Requests already queued are answered; new ones find no pool.
  if (pool) pool->Stop();
  if (sweeper_.joinable()) {
    {
      os::TLockGuard guard(sweepMutex_);
      // Set under the mutex, so the sweeper cannot check the flag, miss the change and then begin
      // to wait after the wake-up has passed.
      sweepStop_ = true;
    }
    sweepWake_.notify_all();
    sweeper_.join();
  }
  sessions_.EndAll();
}

bool TWebServer::Running() const { return running_.load(std::memory_order_acquire); }

bool TWebServer::Submit(std::function<void()> task) {
  // The lock is held across the check and the hand-over, so Stop cannot take the pool away between
  // the two.
  os::TLockGuard guard(poolMutex_);
  return pool_ != nullptr && pool_->Submit(std::move(task));
}

void TWebServer::Sweep() {
  os::TUniqueLock lock(sweepMutex_);
  while (!sweepStop_) {
    // The wait gives up the mutex while it sleeps. An early or spurious wake-up merely brings the
    // next sweep forward, since the stop flag is tested again afterwards.
    lock.WaitFor(sweepWake_, kSweepInterval);
    if (sweepStop_) break;
    // The sweep runs without the mutex, so Stop can set the flag while sessions are being ended.
    // The loop condition then sees it once the lock is taken back.
    lock.unlock();
    const auto now = TWebSessionList::Clock::now();
    EndIdleSessions(now);
    newSessionRate_.Forget(now);
    lock.lock();
  }
}

// Takes the time as an argument, so one sweep uses the same moment for the sessions and for the
// rate table. A negative SessionTimeout turns the time-out off just as 0 does.
std::size_t TWebServer::EndIdleSessions(TWebSessionList::Clock::time_point now) {
  if (controller_->SessionTimeout <= 0) return 0;
  std::size_t ended =
      sessions_.EndIdleSessions(now, std::chrono::minutes(controller_->SessionTimeout));
  TWebSessionCounts::Add(counts_.EndedTimeout, ended);
  return ended;
}

std::string TWebServer::MetricsText() const {
  // Writes one sample line. The reason "timeout" with the value 3 gives the name, then
  // {reason="timeout"}, then a space and 3; a null reason leaves the braces out.
  auto line = [](std::string& out, const char* name, const char* reason, std::uint64_t value) {
    out += name;
    if (reason != nullptr) out += std::string("{reason=\"") + reason + "\"}";
    out += " " + std::to_string(value) + "\n";
  };
  std::string out;
  out += "# HELP dorvbook_sessions_live Web sessions live now.\n";
  out += "# TYPE dorvbook_sessions_live gauge\n";
  line(out, "dorvbook_sessions_live", nullptr, sessions_.Count());
  out += "# HELP dorvbook_sessions_ended_total Web sessions ended, by reason.\n";
  out += "# TYPE dorvbook_sessions_ended_total counter\n";
  const char* ended = "dorvbook_sessions_ended_total";
  // The counters are loaded one after the other while requests go on, so the text is not a
  // snapshot of a single moment.
  line(out, ended, "timeout", counts_.EndedTimeout.load());
  line(out, ended, "evicted", counts_.EndedEvicted.load());
  line(out, ended, "back", counts_.EndedBack.load());
  line(out, ended, "quota", counts_.EndedQuota.load());
  out += "# HELP dorvbook_sessions_refused_total New web sessions refused, by reason.\n";
  out += "# TYPE dorvbook_sessions_refused_total counter\n";
  const char* refused = "dorvbook_sessions_refused_total";
  line(out, refused, "cap", counts_.RefusedCap.load());
  line(out, refused, "rate", counts_.RefusedRate.load());
  line(out, refused, "memory", counts_.RefusedMemory.load());
  // The event appends to the text built so far, so what it adds has to consist of whole lines in
  // the same format.
  if (controller_->OnMetrics) controller_->OnMetrics(out);
  return out;
}

TWebSessionLimits TWebServer::SessionLimits() const {
  // Built from the controller on each call, so a setting changed at run time applies from the next
  // new session on.
  return {.MaxSessions = NonNegative(controller_->MaxSessions),
          .MaxSessionsPerClient = NonNegative(controller_->MaxSessionsPerClient),
          .MaxMemory = controller_->MaxSessionMemory};
}

void TWebServer::Dispatch(TWebRequest& request, TWebResponse& response) {
  try {
    bool handled = false;
    if (controller_->OnBeforeDispatch) {
      // An event that sets handled has to fill the response itself, because Route is then skipped.
      controller_->OnBeforeDispatch(*controller_, request, response, handled);
    }
    if (!handled) Route(request, response);
  } catch (const std::exception& e) {
    ShowException(e.what(), request, response);
  } catch (...) {
    ShowException("Unknown error", request, response);
  }
}

void TWebServer::Route(TWebRequest& request, TWebResponse& response) {
  if (request.Method != "GET" && request.Method != "HEAD" && request.Method != "POST") {
    response.StatusCode = 405;
    response.AddHeader("Allow", "GET, HEAD, POST");
    response.ContentType = "text/plain";
    response.SetContent("Method not allowed");
    return;
  }
  // The slash added to both prefixes makes them match whole folder names: a folder "files" does
  // not catch "/files2/a.css".
  const std::string filesUrl = controller_->InternalFilesURL + "/";
  const std::string filesPath = "/" + controller_->InternalFilesDir + "/";
  const std::string url = request.Url();
  if (StartsWithNoCase(url, filesUrl)) {
    ServeFile(url.substr(filesUrl.size()), response);
    return;
  }
  if (StartsWithNoCase(request.PathInfo, filesPath)) {
    ServeFile(request.PathInfo.substr(filesPath.size()), response);
    return;
  }
  // Each request for the root opens a new session, reloads included, which is why StartSession
  // begins with the rate check.
  if (request.PathInfo.empty() || request.PathInfo == "/") {
    StartSession(request, response);
    return;
  }
  int track = 0;
  std::string sessionId;
  if (ParseExecPath(request.PathInfo, controller_->ExecCmd, track, sessionId)) {
    ServePage(request, response, track, sessionId);
    return;
  }
  response.StatusCode = 404;
  response.ContentType = "text/plain";
  response.SetContent("Not found");
}

void TWebServer::ServeFile(const std::string& relative, TWebResponse& response) {
  std::optional<std::string> path = files_->Resolve(relative);
  std::error_code ec;
  // A name that does not resolve and a file whose size cannot be read get the same 404, so the
  // answer does not tell the two apart.
  std::uintmax_t size = path ? fs::file_size(*path, ec) : 0;
  if (!path || ec) {
    response.StatusCode = 404;
    response.ContentType = "text/plain";
    response.SetContent("Not found");
    return;
  }
  response.ContentType = ContentTypeForFile(*path);
  // The response carries the path and the size, not the bytes; the content is not read here.
  response.FilePath = *path;
  response.FileSize = static_cast<std::size_t>(size);
}

void TWebServer::RefuseTooMany(const TWebRequest& request, TWebResponse& response,
                               int retryAfterSeconds) {
  response.StatusCode = 429;
  response.AddHeader("Retry-After", std::to_string(retryAfterSeconds));
  response.AddHeader("Cache-Control", "no-cache, no-store");
  // The link leads back to the root path, so following it asks for a new session again. The script
  // name is escaped because it stands inside an attribute.
  response.SetContent(
      "<!DOCTYPE html><html><head><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Too many requests</title></head><body><h1>Too many requests</h1><p>Too many "
      "pages were opened from your address in a short time. Please wait a moment and try "
      "again.</p><p><a href=\"" +
      HtmlEscape(request.ScriptName + "/") + "\">Try again</a></p></body></html>");
}

void TWebServer::RefuseBusy(const TWebRequest& request, TWebResponse& response) {
  response.StatusCode = 503;
  response.AddHeader("Retry-After", std::to_string(kServerBusyRetrySeconds));
  response.AddHeader("Cache-Control", "no-cache, no-store");
  response.SetContent(
      "<!DOCTYPE html><html><head><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>Server busy</title></head><body><h1>Server busy</h1><p>Too many readers are "
      "searching at the moment. Please try again in a few minutes.</p><p><a href=\"" +
      HtmlEscape(request.ScriptName + "/") + "\">Try again</a></p></body></html>");
}

void TWebServer::StartSession(TWebRequest& request, TWebResponse& response) {
  int retryAfter = 0;
  // The rate is checked before the session list is touched, so a client over its rate creates no
  // session. Take also supplies the seconds for Retry-After.
  if (!newSessionRate_.Take(request.ClientGroup, TWebSessionList::Clock::now(), &retryAfter)) {
    TWebSessionCounts::Add(counts_.RefusedRate);
    RefuseTooMany(request, response, retryAfter);
    return;
  }
  TWebAdmission outcome = TWebAdmission::Admitted;
  // The session arrives locked, so each path below that has one must unlock it. A null result
  // holds no lock, and the outcome then decides between 429 and 503.
  TWebSession* session = sessions_.CreateLocked(SessionLimits(), request.ClientGroup, &outcome);
  if (session == nullptr) {
    if (outcome == TWebAdmission::ClientFull) {
      RefuseTooMany(request, response, kClientFullRetrySeconds);
    } else {
      RefuseBusy(request, response);
    }
    return;
  }
  TWebCurrentSession current(session);
  // The request belongs to the caller and the session outlives it, so the pointer is cleared
  // before the session is unlocked, also when something throws.
  session->SetRequest(&request);
  try {
    std::unique_ptr<TWebAppForm> mainForm;
    if (controller_->OnNewSession) controller_->OnNewSession(*session, mainForm);
    // OnNewSession may already have terminated the session. The response is then complete, and no
    // form is created.
    if (!FinishTerminated(*session, response)) {
      // A form made by the event takes precedence; the registered main form class is the fallback.
      if (!mainForm) mainForm = CreateMainForm();
      if (!mainForm) throw EWebError("No main form class is registered.");
      session->SetActiveForm(std::move(mainForm));
      // The number has to be set before rendering, because it becomes part of the page's form
      // address, which ServePage compares with the session's own.
      session->SetPageSequence(1);
      RenderPage(*session, request, response);
    }
  } catch (...) {
    // A session that failed to start is not kept.
    session->SetRequest(nullptr);
    // The id is read while the session is still locked; after Unlock the ended session may no
    // longer exist. The exception then travels on to Dispatch, which writes the error page.
    sessions_.EndSession(session->Id());
    sessions_.Unlock(session);
    throw;
  }
  session->SetRequest(nullptr);
  sessions_.Unlock(session);
}

void TWebServer::ServePage(TWebRequest& request, TWebResponse& response, int submitted,
                          const std::string& sessionId) {
  TWebSession* session = sessions_.LookupAndLock(sessionId, 0);
  if (session == nullptr) {
    response.StatusCode = 404;
    response.SetContent(
        "<html><head><title>Session ended</title></head><body><p>This session has ended.</p>"
        "<p><a href=\"" + HtmlEscape(request.ScriptName + "/") +
        "\">Start again</a></p></body></html>");
    return;
  }
  TWebCurrentSession current(session);
  session->SetRequest(&request);
  try {
    TWebAppForm* form = session->ActiveForm();
    const std::string formName = form ? form->Name() : std::string();
    bool execute = true;
    // A page submitted out of turn, usually through the back button. With the session at 3, a
    // submission of 3 runs and yields page 4. A submission of 2 raises OnBackButton and, unless
    // handled, page 3 is rendered again under its old number.
    if (submitted != session->PageSequence()) {
      bool handled = false;
      if (controller_->OnBackButton) {
        controller_->OnBackButton(submitted, session->PageSequence(), formName, handled, execute);
      }
      if (!handled) execute = false;  // a stale page's events never run by default
    }
    // Checked after the event because OnBackButton may have terminated the session; the page is
    // then replaced by the redirect or closing message.
    if (!FinishTerminated(*session, response)) {
      // The page has no events of its own; an executed submission moves to a new page.
      if (execute) session->SetPageSequence(session->PageSequence() + 1);
      RenderPage(*session, request, response);
    }
  } catch (...) {
    // The session is released but kept, unlike one that fails in StartSession, so the reader can
    // go on with it after the error page.
    session->SetRequest(nullptr);
    sessions_.Unlock(session);
    throw;
  }
  session->SetRequest(nullptr);
  sessions_.Unlock(session);
}

void TWebServer::RenderPage(TWebSession& session, const TWebRequest& request,
                           TWebResponse& response) {
  TWebRenderContext ctx;
  ctx.AppPath = controller_->AppPath();
  ctx.SessionID = session.Id();
  ctx.PageSequence = session.PageSequence();
  ctx.AppURL = request.ScriptName + "/";
  // The counterpart of ParseExecPath. Script "/app", command "EXEC", page 4 and session "abc" give
  // "/app/EXEC/4/abc", and Route reads the part after the script name back.
  ctx.FormAction = request.ScriptName + "/" + controller_->ExecCmd + "/" +
                   std::to_string(session.PageSequence()) + "/" + session.Id();
  ctx.FilesURL = controller_->InternalFilesURL + "/";
  // A fresh nonce per page: the page's own elements run, markup that reaches it later does not.
  ctx.Nonce = NewNonce();
  TWebAppForm* form = session.ActiveForm();
  // A session without an active form gets an empty page rather than an error.
  response.SetContent(form ? form->Render(ctx) : std::string());
  response.AddHeader("Cache-Control", "no-cache, no-store");
  // The policy must carry the same nonce that the form was rendered with, or the browser refuses
  // the page's own scripts.
  response.AddHeader("Content-Security-Policy", PagePolicy(ctx.Nonce));
}

// Call it with the session locked. True means that the response is already written and the caller
// must not render a page over it. A redirect address takes precedence over the message.
bool TWebServer::FinishTerminated(TWebSession& session, TWebResponse& response) {
  if (!session.Terminated()) return false;
  sessions_.EndSession(session.Id());  // takes effect when the request unlocks it
  TWebSessionCounts::Add(counts_.EndedBack);
  if (!session.TerminateURL().empty()) {
    response.SendRedirect(session.TerminateURL());
  } else {
    response.SetContent("<html><head></head><body><p>" + HtmlEscape(session.TerminateMessage()) +
                        "</p></body></html>");
  }
  return true;
}

void TWebServer::ShowException(const std::string& rawMessage, const TWebRequest& request,
                               TWebResponse& response) {
  // The log (standard error) keeps the message whole; the reader's page never shows where the
  // installation lies on the server.
  std::string line = "web module: request failed: ";
  // Control characters become spaces, so a message with line breaks stays one log line. The
  // unsigned cast keeps UTF-8 bytes from 128 up, which would be negative in a signed char and
  // count as control characters.
  for (char c : rawMessage) line.push_back(static_cast<unsigned char>(c) < 32 ? ' ' : c);
  line += "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  const std::string message = WithoutFolder(rawMessage, controller_->AppPath());

  // Starts from an empty response, so headers or content set before the failure do not end up in
  // the error page.
  response = TWebResponse();
  response.StatusCode = 500;
  const std::string body = "<p>" + HtmlEscape(message) + "</p>";
  // A request another site sent gets the message but no dialog of this origin.
  std::string nonce;
  if (request.Header("sec-fetch-site") != "cross-site") {
    try {
      nonce = NewNonce();
    } catch (const std::exception&) {
      // No random source: the page shows the message without the dialog.
    }
  }
  if (nonce.empty()) {
    response.SetContent("<html><head><title>Error</title></head><body>" + body + "</body></html>");
    return;
  }
  // smAlert: the message appears as an alert box of the answered page.
  response.AddHeader("Content-Security-Policy",
                     "default-src 'none'; script-src 'nonce-" + nonce + "'; frame-ancestors 'none'");
  std::string js;
  // Turns the message into a JavaScript string. Quotes and backslashes get a backslash, and "<" is
  // written as an escape so that a closing script tag in the message cannot end the script
  // element. For example, a "b" <c becomes a \"b\" \x3Cc.
  for (char c : message) {
    if (c == '\\' || c == '"') js.push_back('\\');
    if (c == '<') {
      js += "\\x3C";
      continue;
    }
    js.push_back(static_cast<unsigned char>(c) < 32 ? ' ' : c);
  }
  response.SetContent("<html><head><title>Error</title><script type=\"text/javascript\" nonce=\"" +
                      nonce + "\">alert(\"" + js + "\");</script></head><body>" + body +
                      "</body></html>");
}

}  // namespace dorv
