// A small extension module for the host server's tests. It answers by the path below the
// module's prefix:
//   /sync          synchronous answer with HSE_REQ_SEND_RESPONSE_HEADER_EX
//   /legacy        synchronous answer with HSE_REQ_SEND_RESPONSE_HEADER (status 201)
//   /plain         body written without headers
//   /echo          the request body back
//   /var?NAME      the server variable NAME
//   /redirect      HSE_REQ_SEND_URL_REDIRECT_RESP
//   /error         HSE_STATUS_ERROR without output
//   /pending?ms=N  pending, completed by a thread after N milliseconds
//   /early         pending, completed by another thread before HttpExtensionProc returns
//   /hang          pending, completed only when the module is terminated
//   /stop-serving  from then on GetExtensionMetrics says the module does not serve
// GetExtensionMetrics reports test_module_requests_total, the requests the module was given.
// With DORV_TEST_MODULE_LOG set it appends "start" and "terminate <flags> <busy>" lines to
// that file; with DORV_TEST_MODULE_FAIL set GetExtensionVersion refuses to start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/isapi/Isapi.h"

using namespace isapi;

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
int gBusy = 0;  // pending requests not yet completed
bool gTerminating = false;
std::atomic<int> gRequests{0};
std::atomic<bool> gServing{true};

void Note(const std::string& line) {
  const char* path = std::getenv("DORV_TEST_MODULE_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void Write(ExtensionControlBlock* ecb, const std::string& text) {
  DWORD n = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, text.data(), &n, 0);
}

// Sends the status, headers with the body's length, and the body unless the request is HEAD.
void Answer(ExtensionControlBlock* ecb, const char* status, const std::string& body) {
  std::string headers = "Content-Type: text/plain\r\nX-Module: test\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n";
  HseSendHeaderExInfo info{status, headers.c_str(), static_cast<DWORD>(std::strlen(status)),
                           static_cast<DWORD>(headers.size()), 1};
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
  if (std::strcmp(ecb->lpszMethod, "HEAD") != 0) Write(ecb, body);
}

std::string Variable(ExtensionControlBlock* ecb, const char* name) {
  char small[4];
  DWORD size = sizeof small;
  if (ecb->GetServerVariable(ecb->ConnID, name, small, &size)) return small;
  if (size == 0) return "(unknown)";
  std::string value(size, '\0');
  if (!ecb->GetServerVariable(ecb->ConnID, name, value.data(), &size)) return "(failed)";
  value.resize(size - 1);
  return value;
}

void Done(ExtensionControlBlock* ecb) {
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
  std::lock_guard lock(gMutex);
  --gBusy;
  gChanged.notify_all();
}

void StartPending() {
  std::lock_guard lock(gMutex);
  ++gBusy;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionVersion(HseVersionInfo* v) {
  if (std::getenv("DORV_TEST_MODULE_FAIL") != nullptr) return 0;
  v->dwExtensionVersion = kExtensionVersion;
  std::snprintf(v->lpszExtensionDesc, kMaxDescriptionLength, "host test module");
  Note("start");
  return 1;
}

extern "C" __attribute__((visibility("default"))) DWORD HttpExtensionProc(
    ExtensionControlBlock* ecb) {
  std::string path = ecb->lpszPathInfo;
  std::string query = ecb->lpszQueryString;
  ++gRequests;
  if (path == "/stop-serving") {
    gServing = false;
    Answer(ecb, "200 OK", "stopped serving");
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/sync") {
    Answer(ecb, "200 OK",
           "method=" + std::string(ecb->lpszMethod) + "\npath=" + path + "\nquery=" + query +
               "\nscript=" + Variable(ecb, "SCRIPT_NAME") + "\n");
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/legacy") {
    const char* headers = "Content-Type: text/plain\r\nX-Legacy: yes\r\n\r\nhead-";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                               const_cast<char*>("201 Created"), nullptr,
                               reinterpret_cast<DWORD*>(const_cast<char*>(headers)));
    Write(ecb, "tail");
    return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  }
  if (path == "/plain") {
    Write(ecb, "<p>plain</p>");
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/echo") {
    std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    Answer(ecb, "200 OK", std::to_string(ecb->cbTotalBytes) + ":" + body);
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/var") {
    Answer(ecb, "200 OK", Variable(ecb, query.c_str()));
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/redirect") {
    const char* url = "http://guides.example/guides";
    DWORD size = static_cast<DWORD>(std::strlen(url));
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char*>(url),
                               &size, nullptr);
    return HSE_STATUS_SUCCESS;
  }
  if (path == "/error") return HSE_STATUS_ERROR;
  if (path == "/pending") {
    int ms = query.rfind("ms=", 0) == 0 ? std::atoi(query.c_str() + 3) : 0;
    StartPending();
    std::thread([ecb, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      Answer(ecb, "200 OK", "pending done after " + std::to_string(ms) + " ms");
      Done(ecb);
    }).detach();
    return HSE_STATUS_PENDING;
  }
  if (path == "/early") {
    StartPending();
    std::thread([ecb] {
      Answer(ecb, "200 OK", "early done");
      Done(ecb);
    }).join();
    return HSE_STATUS_PENDING;
  }
  if (path == "/hang") {
    StartPending();
    std::thread([ecb] {
      {
        std::unique_lock lock(gMutex);
        gChanged.wait(lock, [] { return gTerminating; });
      }
      Answer(ecb, "200 OK", "too late");  // the server has answered already
      Done(ecb);
    }).detach();
    return HSE_STATUS_PENDING;
  }
  Answer(ecb, "404 Not Found", "no such test path: " + path);
  return HSE_STATUS_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) BOOL TerminateExtension(DWORD flags) {
  int busy;
  {
    std::unique_lock lock(gMutex);
    busy = gBusy;
    gTerminating = true;
    gChanged.notify_all();
    gChanged.wait(lock, [] { return gBusy == 0; });
  }
  Note("terminate " + std::to_string(flags) + " " + std::to_string(busy));
  return 1;
}

extern "C" __attribute__((visibility("default"))) BOOL GetExtensionMetrics(char* buffer,
                                                                         DWORD* size) {
  if (!gServing) {
    *size = 0;
    return 0;
  }
  const std::string text = "# TYPE test_module_requests_total counter\ntest_module_requests_total " +
                           std::to_string(gRequests.load()) + "\n";
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (*size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(buffer, text.c_str(), needed);
  *size = needed;
  return 1;
}
