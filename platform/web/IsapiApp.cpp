/*
 * Connects an ISAPI host to the module's TWebServer. StartWebModule creates the server and
 * publishes it, IsapiGetExtensionVersion starts it, IsapiHttpExtensionProc answers requests, and
 * IsapiTerminateExtension withdraws and stops it. A request is built from the host's control
 * block, dispatched and sent back, on the host's thread when the controller can answer at once,
 * otherwise as a task submitted to the server. The entry points share one server pointer behind a
 * mutex, and request handling copies it so that the server outlives its tasks. Startup failures go
 * to an .err file beside the module.
 */
#include "platform/web/IsapiApp.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/os/ClientAddress.h"
#include "platform/os/Mutex.h"
#include "platform/web/FileNames.h"
#include "platform/web/Server.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace dorv {

namespace {

using isapi::BOOL;
using isapi::DWORD;
using isapi::ExtensionControlBlock;

// Upper limit for one WriteClient call, and the size of the buffer files are read through.
constexpr std::size_t kWriteChunk = 64 * 1024;
// A cbTotalBytes of this value means the body's length is not known, so reading goes on until the
// client delivers no more.
constexpr DWORD kUnknownLength = 0xFFFFFFFFu;

struct TIsapiApplication {
  os::TMutex mutex;  // guards server across start, version and termination
  // Shared with the queued request tasks, so a late request never sees a freed server.
  std::shared_ptr<TWebServer> server DORV_GUARDED_BY(mutex);
};

TIsapiApplication& App() {
  static TIsapiApplication app;
  return app;
}

struct TMainProgramRange {
  const void* address;
  bool inside = false;
};

// The first object dl_iterate_phdr reports is the program itself.
int CheckMainProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto* range = static_cast<TMainProgramRange*>(data);
  auto addr = reinterpret_cast<ElfW(Addr)>(range->address);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    // Segment addresses in the program headers are relative to where the object was loaded, hence
    // the added base.
    ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    if (addr >= start && addr < start + ph.p_memsz) range->inside = true;
  }
  return 1;  // stop after the program
}

// Starts with 1024 bytes and calls a second time only if the host asks for more. A missing
// variable and a failed call both give an empty string.
std::string ServerVariable(ExtensionControlBlock* ecb, const char* name) {
  if (ecb->GetServerVariable == nullptr) return std::string();
  std::vector<char> buffer(1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Set again for each attempt, because the host overwrites it with the length used or needed.
    DWORD size = static_cast<DWORD>(buffer.size());
    if (ecb->GetServerVariable(ecb->ConnID, name, buffer.data(), &size)) {
      std::size_t n = size > 0 ? size - 1 : 0;  // size counts the terminating zero
      if (n > buffer.size()) n = buffer.size();
      // strnlen ends the text at an earlier zero byte and stays within the buffer if there is
      // none.
      return std::string(buffer.data(), strnlen(buffer.data(), n));
    }
    // Repeats only when the host names a larger size, up to 1 MiB; other failures would not change
    // with a bigger buffer.
    if (size <= buffer.size() || size > (1u << 20)) break;
    buffer.resize(size);
  }
  return std::string();
}

std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// Reads the request body; false when it exceeds the limit.
bool ReadContent(ExtensionControlBlock* ecb, std::string& out) {
  // The host may already have read the first part of the body; ReadClient delivers only what comes
  // after it.
  if (ecb->cbAvailable > 0 && ecb->lpbData != nullptr) {
    if (ecb->cbAvailable > kMaxRequestContent) return false;
    out.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  }
  // A declared length over the limit is refused before anything more is read.
  if (ecb->cbTotalBytes != kUnknownLength && ecb->cbTotalBytes > kMaxRequestContent) return false;
  if (ecb->ReadClient == nullptr) return true;
  const bool unknown = ecb->cbTotalBytes == kUnknownLength;
  char buffer[16 * 1024];
  while (unknown || out.size() < ecb->cbTotalBytes) {
    DWORD size = sizeof buffer;
    // Asks for no more than the declared rest: with 20000 bytes declared and 4000 at hand, it
    // requests 16000, not the buffer's 16384.
    if (!unknown && ecb->cbTotalBytes - out.size() < size) {
      size = static_cast<DWORD>(ecb->cbTotalBytes - out.size());
    }
    if (!ecb->ReadClient(ecb->ConnID, buffer, &size) || size == 0) break;
    // Checked before appending, so a body of unknown length cannot grow past the limit either.
    if (out.size() + size > kMaxRequestContent) return false;
    out.append(buffer, size);
  }
  return true;
}

// Fills in all but the body, which ReadContent adds.
TWebRequest BuildRequest(ExtensionControlBlock* ecb) {
  TWebRequest r;
  r.Method = Text(ecb->lpszMethod);
  r.QueryString = Text(ecb->lpszQueryString);
  r.PathInfo = Text(ecb->lpszPathInfo);
  r.ContentType = Text(ecb->lpszContentType);
  r.ScriptName = ServerVariable(ecb, "SCRIPT_NAME");
  // Without SCRIPT_NAME the script is the URL minus query and path info: "/app/mod.dll/page?x=1"
  // with path info "/page" gives "/app/mod.dll".
  if (r.ScriptName.empty()) {
    std::string url = ServerVariable(ecb, "URL");
    url = url.substr(0, url.find('?'));
    // The length test comes first because the subtraction in the comparison would wrap for a URL
    // shorter than the path info.
    if (url.size() >= r.PathInfo.size() &&
        url.compare(url.size() - r.PathInfo.size(), std::string::npos, r.PathInfo) == 0) {
      r.ScriptName = url.substr(0, url.size() - r.PathInfo.size());
    }
  }
  while (!r.ScriptName.empty() && r.ScriptName.back() == '/') r.ScriptName.pop_back();
  r.RemoteAddr = ServerVariable(ecb, "REMOTE_ADDR");
  // Another host may not name the client: then the peer, grouped as the host would.
  r.ClientGroup = ServerVariable(ecb, "CLIENT_GROUP");
  if (r.ClientGroup.empty()) r.ClientGroup = os::ClientGroup(r.RemoteAddr);
  if (r.ClientGroup.empty()) r.ClientGroup = r.RemoteAddr;  // not a numeric address
  static const std::pair<const char*, const char*> kHeaders[] = {
      {"HTTP_HOST", "host"}, {"HTTP_USER_AGENT", "user-agent"}, {"HTTP_REFERER", "referer"},
      {"HTTP_SEC_FETCH_SITE", "sec-fetch-site"}};
  for (const auto& [var, header] : kHeaders) {
    std::string value = ServerVariable(ecb, var);
    // A header the host does not supply stays out of the map instead of appearing empty. The keys
    // are lower case.
    if (!value.empty()) r.Headers[header] = value;
  }
  return r;
}

// Sends in pieces and gives up silently once the host refuses a write, as there is no one left to
// tell.
void WriteAll(ExtensionControlBlock* ecb, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = static_cast<DWORD>(size < kWriteChunk ? size : kWriteChunk);
    // Goes in as the size offered and comes back as the size taken, so a partial write continues
    // from where it stopped.
    DWORD written = n;
    if (ecb->WriteClient == nullptr || !ecb->WriteClient(ecb->ConnID, data, &written, 0)) return;
    // Zero progress would loop for ever, and a count above n would make `size` wrap.
    if (written == 0 || written > n) return;
    data += written;
    size -= written;
  }
}

void SendResponse(ExtensionControlBlock* ecb, const TWebResponse& response, bool headOnly) {
  std::unique_ptr<std::ifstream> file;
  std::size_t length = response.ContentLength();
  // Declared at this level because `r` may point to it until the end of the function.
  TWebResponse notFound;
  const TWebResponse* r = &response;
  if (!response.FilePath.empty()) {
    // Opened before the headers are sent, while the answer can still become a 404.
    file = std::make_unique<std::ifstream>(response.FilePath, std::ios::binary);
    if (*file) {
      length = response.FileSize;
    } else {
      file.reset();
      notFound.StatusCode = 404;
      notFound.ContentType = "text/plain";
      notFound.SetContent("Not found");
      r = &notFound;
      length = notFound.ContentLength();
    }
  }
  std::string status = StatusLine(r->StatusCode);
  // Every answer of the module passes here, so every one gets the answer headers.
  std::string headers = ResponseHeaderBlock(*r, length);
  ecb->dwHttpStatusCode = static_cast<DWORD>(r->StatusCode);
  // Holds pointers into `status` and `headers`, so both strings must live until the host's call
  // returns.
  isapi::HseSendHeaderExInfo info{status.c_str(), headers.c_str(),
                                  static_cast<DWORD>(status.size()),
                                  static_cast<DWORD>(headers.size()), 1};
  if (ecb->ServerSupportFunction != nullptr) {
    ecb->ServerSupportFunction(ecb->ConnID, isapi::HSE_REQ_SEND_RESPONSE_HEADER_EX, &info,
                               nullptr, nullptr);
  }
  // A HEAD answer announces the length of the content it leaves out.
  if (headOnly) return;
  if (file) {
    std::vector<char> buffer(kWriteChunk);
    // Counts down from the announced length, so a file that has grown since does not send more
    // than the headers promised.
    std::size_t left = length;
    while (left > 0 && *file) {
      file->read(buffer.data(), static_cast<std::streamsize>(left < buffer.size() ? left : buffer.size()));
      std::size_t got = static_cast<std::size_t>(file->gcount());
      if (got == 0) break;
      WriteAll(ecb, buffer.data(), got);
      left -= got;
    }
  } else {
    WriteAll(ecb, r->Content().data(), r->Content().size());
  }
}

void SendPlain(ExtensionControlBlock* ecb, int status, const std::string& text) {
  TWebResponse response;
  response.StatusCode = status;
  response.ContentType = "text/plain";
  response.SetContent(text);
  SendResponse(ecb, response, false);
}

// Hands the control block back to the host. It must be the last use of `ecb`, and belongs only to
// requests answered with HSE_STATUS_PENDING.
void DoneWithSession(ExtensionControlBlock* ecb) {
  DWORD status = isapi::HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  if (ecb->ServerSupportFunction != nullptr) {
    ecb->ServerSupportFunction(ecb->ConnID, isapi::HSE_REQ_DONE_WITH_SESSION, &status, nullptr,
                               nullptr);
  }
}

// A request whose body the host holds whole, read ahead on the host's thread; empty otherwise.
std::shared_ptr<TWebRequest> ReadAhead(ExtensionControlBlock* ecb) {
  // With the whole body at hand, reading it does not have to wait for the client on the host's
  // thread.
  if (ecb->cbTotalBytes == kUnknownLength || ecb->cbTotalBytes != ecb->cbAvailable) return nullptr;
  try {
    auto request = std::make_shared<TWebRequest>(BuildRequest(ecb));
    if (!ReadContent(ecb, request->Content)) return nullptr;  // the pool answers the refusal
    return request;
  } catch (...) {
    return nullptr;  // the pool tries again and answers what fails
  }
}

// Takes the request read ahead in `ready`, or builds it here when that is null. It does not end
// the session; the caller does so afterwards.
void Serve(TWebServer& server, ExtensionControlBlock* ecb, TWebRequest* ready = nullptr) {
  try {
    TWebRequest built;
    if (ready == nullptr) {
      built = BuildRequest(ecb);
      if (!ReadContent(ecb, built.Content)) {
        SendPlain(ecb, 413, "Request content too large");
        return;
      }
    }
    // A request read ahead is used in place; its body cannot be fetched from the host a second
    // time.
    TWebRequest& request = ready != nullptr ? *ready : built;
    TWebResponse response;
    server.Dispatch(request, response);
    SendResponse(ecb, response, request.Method == "HEAD");
  } catch (const std::exception& e) {
    // Turns a failure into an answer, so the caller can go on to DoneWithSession and the host is
    // not left waiting.
    SendPlain(ecb, 500, e.what());
  } catch (...) {
    SendPlain(ecb, 500, "Unknown error");
  }
}

}  // namespace

std::string ModuleFileName() {
  Dl_info info{};
  // Asks the loader which object contains this very function. Inside the main program that name
  // may be just what was typed to start it, so the /proc link is read instead.
  if (dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0' && LoadedAsLibrary()) {
    return info.dli_fname;
  }
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminating zero, so the length has to be passed along.
  return std::string(path, static_cast<std::size_t>(n));
}

// Tests whether this function's own address lies in a loaded segment of the main program; if not,
// the code came in as a shared library.
bool LoadedAsLibrary() {
  TMainProgramRange range{reinterpret_cast<const void*>(&LoadedAsLibrary)};
  dl_iterate_phdr(&CheckMainProgram, &range);
  return !range.inside;
}

void AppendErrorLine(const std::string& errFile, const std::string& message) {
  std::FILE* f = std::fopen(errFile.c_str(), "ab");
  if (f == nullptr) return;  // nowhere left to report to
  std::string line = "Error: " + message;
  // The message may hold line breaks of its own; only the pair added at the end separates entries.
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';  // one failure, one line
  }
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// No exception leaves this function. After a failure no new server is published, and the reason
// stands in the .err file: "/srv/app.so" reports to "/srv/app.err".
void StartWebModuleFor(const std::string& moduleFile, bool loadedAsLibrary) {
  try {
    if (!loadedAsLibrary) throw EWebError("ISAPI version must be a library.");
    std::unique_ptr<TWebServerControllerBase> controller = CreateServerController();
    if (!controller) throw EWebError("No server controller class is registered.");
    const std::string errFile = ChangeFileExt(moduleFile, ".err");
    const std::string iniFile = ChangeFileExt(moduleFile, ".ini");
    auto server = std::make_shared<TWebServer>(std::move(controller), ExtractFilePath(moduleFile),
                                              std::vector<std::string>{moduleFile, errFile, iniFile});
    // The server is built before the lock is taken; only publishing it needs the mutex.
    os::TLockGuard guard(App().mutex);
    App().server = std::move(server);
  } catch (const std::exception& e) {
    AppendErrorLine(ChangeFileExt(moduleFile, ".err"), e.what());
  } catch (...) {
    AppendErrorLine(ChangeFileExt(moduleFile, ".err"), "Unknown error");
  }
}

void StartWebModule() { StartWebModuleFor(ModuleFileName(), LoadedAsLibrary()); }

// The plain pointer does not keep the server alive, so it must not be used beyond
// IsapiTerminateExtension.
TWebServer* IsapiServer() {
  os::TLockGuard guard(App().mutex);
  return App().server.get();
}

isapi::BOOL IsapiGetExtensionVersion(isapi::HseVersionInfo* version) {
  // Held through Start, so termination cannot withdraw the server while it is starting.
  os::TLockGuard guard(App().mutex);
  TWebServer* server = App().server.get();
  // Returns 0, a refusal to the host, when the module's startup failed and left no server.
  if (server == nullptr || version == nullptr) return 0;
  try {
    server->Start();
  } catch (const std::exception& e) {
    AppendErrorLine(ChangeFileExt(ModuleFileName(), ".err"), e.what());
    return 0;
  }
  version->dwExtensionVersion = isapi::kExtensionVersion;
  // Cuts a long description to the host's fixed buffer, terminating zero included.
  std::snprintf(version->lpszExtensionDesc, isapi::kMaxDescriptionLength, "%s",
                server->Controller().Description.c_str());
  return 1;
}

isapi::DWORD IsapiHttpExtensionProc(isapi::ExtensionControlBlock* ecb) {
  if (ecb == nullptr) return isapi::HSE_STATUS_ERROR;
  // A copy of the shared pointer, so the mutex is free during the request and the server lives on
  // if termination comes meanwhile.
  std::shared_ptr<TWebServer> server;
  {
    os::TLockGuard guard(App().mutex);
    server = App().server;
  }
  std::shared_ptr<TWebRequest> request;
  // The early read is made only for a controller that has this hook; otherwise the pool task
  // builds the request itself.
  if (server != nullptr && server->Controller().OnAnswersAtOnce) request = ReadAhead(ecb);
  if (request != nullptr && server->Running()) {
    bool atOnce = false;
    try {
      atOnce = server->Controller().OnAnswersAtOnce(*request);
    } catch (...) {
      atOnce = false;  // the pool's dispatch answers it
    }
    if (atOnce) {
      Serve(*server, ecb, request.get());
      DoneWithSession(ecb);
      // Pending even though the answer is complete, because DoneWithSession has already told the
      // host that the request is over.
      return isapi::HSE_STATUS_PENDING;
    }
  }
  if (server != nullptr &&
      server->Submit([server, ecb, request] {
        Serve(*server, ecb, request.get());
        DoneWithSession(ecb);
      })) {
    return isapi::HSE_STATUS_PENDING;
  }
  // Reached without a server or when Submit refuses the task. The answer is sent right here, so
  // the status is plain success and DoneWithSession is not called.
  SendPlain(ecb, 503, "Service unavailable");
  return isapi::HSE_STATUS_SUCCESS;
}

isapi::BOOL IsapiTerminateExtension(isapi::DWORD) {
  std::shared_ptr<TWebServer> server;
  {
    os::TLockGuard guard(App().mutex);
    // Empties the shared pointer under the lock, so a second call finds nothing to stop and still
    // returns 1.
    server = std::move(App().server);
  }
  // Stopped outside the mutex: new requests already find no server and get 503, while the
  // queued ones drain.
  if (server) server->Stop();
  return 1;
}

// A host can ask for the size first: for 300 characters of text, a null buffer returns 0 with
// *size 301, and a second call with that much room gets the text.
isapi::BOOL IsapiGetExtensionMetrics(char* buffer, isapi::DWORD* size) {
  if (size == nullptr) return 0;
  std::shared_ptr<TWebServer> server;
  {
    os::TLockGuard guard(App().mutex);
    server = App().server;
  }
  std::string text;
  try {
    if (server != nullptr && server->Running()) text = server->MetricsText();
  } catch (...) {
    text.clear();
  }
  // A size of 0 tells the host there is nothing to fetch, unlike the failure below, which names
  // the room needed.
  if (text.empty()) {
    *size = 0;  // not serving
    return 0;
  }
  // One more than the text for the terminating zero, which the copy below includes.
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return 1;
}

}  // namespace dorv
