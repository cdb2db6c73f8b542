// Drives the DorvBook module through its exported entry points, as a web server would: the
// module is copied with the installation files into a scratch folder, loaded with dlopen and
// fed fake extension control blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "platform/isapi/Isapi.h"

namespace {

namespace fs = std::filesystem;
using isapi::BOOL;
using isapi::DWORD;

// Binary mode keeps the bytes as they are on disk, so a PDF or a CRLF compares exactly. A file
// that can't be opened gives an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One request and what the module answered to it.
struct TFakeRequest {
  isapi::ExtensionControlBlock ecb{};
  std::string method, path, query, contentType, body;
  std::map<std::string, std::string> vars;
  // How far into body the module has been served, counting both the bytes handed over in the
  // control block and those fetched through ReadClient.
  std::size_t bodyRead = 0;

  std::string status, headers, response;
  std::mutex mutex;
  std::condition_variable doneSignal;
  // Set under mutex by the completion callback, which may run on a thread of the module while the
  // test waits.
  bool done = false;

  // Prepare stores the request's own address as ConnID, which is how the static callbacks find
  // their way back to it.
  static TFakeRequest* Of(isapi::HCONN c) { return static_cast<TFakeRequest*>(c); }

  // The size counts the terminating NUL. A buffer that is too small gets the needed size back
  // along with the failure, while for an unknown name the size stays untouched.
  static BOOL GetServerVariable(isapi::HCONN c, const char* name, void* buffer, DWORD* size) {
    TFakeRequest* r = Of(c);
    auto it = r->vars.find(name);
    if (it == r->vars.end()) return 0;
    DWORD need = static_cast<DWORD>(it->second.size() + 1);
    if (*size < need) {
      *size = need;
      return 0;
    }
    std::memcpy(buffer, it->second.c_str(), need);
    *size = need;
    return 1;
  }
  // Appending lets an answer that arrives in several writes end up as one string in response.
  static BOOL WriteClient(isapi::HCONN c, const void* buffer, DWORD* bytes, DWORD) {
    Of(c)->response.append(static_cast<const char*>(buffer), *bytes);
    return 1;
  }
  static BOOL ReadClient(isapi::HCONN c, void* buffer, DWORD* size) {
    TFakeRequest* r = Of(c);
    // Hands out no more than what is left of the body. Once everything is read, the call still
    // succeeds but reports 0 bytes.
    std::size_t n = std::min<std::size_t>(*size, r->body.size() - r->bodyRead);
    std::memcpy(buffer, r->body.data() + r->bodyRead, n);
    r->bodyRead += n;
    *size = static_cast<DWORD>(n);
    return 1;
  }
  static BOOL Support(isapi::HCONN c, DWORD request, void* buffer, DWORD*, DWORD*) {
    TFakeRequest* r = Of(c);
    if (request == isapi::HSE_REQ_SEND_RESPONSE_HEADER_EX) {
      auto* info = static_cast<isapi::HseSendHeaderExInfo*>(buffer);
      // Status and header are copied by their stated lengths, because the module's buffers need
      // not outlive this call.
      r->status.assign(info->pszStatus, info->cchStatus);
      r->headers.assign(info->pszHeader, info->cchHeader);
      return 1;
    }
    if (request == isapi::HSE_REQ_DONE_WITH_SESSION) {
      // Notifying with the lock held keeps the waiter from returning, and its request from being
      // destroyed, before notify_all is finished with doneSignal.
      std::lock_guard<std::mutex> guard(r->mutex);
      r->done = true;
      r->doneSignal.notify_all();
      return 1;
    }
    return 0;
  }

  // Call this after the request's strings are set: the control block receives pointers into them
  // and to the request itself, so neither may change or move until the module is done.
  void Prepare() {
    vars["SCRIPT_NAME"] = "/DorvGuide";
    vars["URL"] = "/DorvGuide" + path;
    vars["HTTP_HOST"] = "book.test:8080";
    vars["REMOTE_ADDR"] = "127.0.0.1";
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = isapi::kExtensionVersion;
    ecb.ConnID = this;
    ecb.lpszMethod = method.data();
    ecb.lpszQueryString = query.data();
    ecb.lpszPathInfo = path.data();
    ecb.lpszPathTranslated = path.data();
    ecb.lpszContentType = contentType.data();
    ecb.cbTotalBytes = static_cast<DWORD>(body.size());
    // Splitting the body makes the module use both ways of reading it. With the 15 bytes of
    // "OPER=SEARCHBOOK", 4 lie in the control block and bodyRead starts at 4, leaving 11 for
    // ReadClient. A body of up to 4 bytes is handed over whole.
    ecb.cbAvailable = static_cast<DWORD>(std::min<std::size_t>(body.size(), 4));  // rest via ReadClient
    ecb.lpbData = reinterpret_cast<unsigned char*>(body.data());
    bodyRead = ecb.cbAvailable;
    ecb.GetServerVariable = &GetServerVariable;
    ecb.WriteClient = &WriteClient;
    ecb.ReadClient = &ReadClient;
    ecb.ServerSupportFunction = &Support;
  }

  // The predicate covers a completion that came before the wait began. After 20 seconds without
  // one the result is false, so a stuck request fails its test instead of hanging the run.
  bool WaitDone() {
    std::unique_lock<std::mutex> lock(mutex);
    return doneSignal.wait_for(lock, std::chrono::seconds(20), [this] { return done; });
  }

  // Finds the first "name: " with the case as given and returns the text up to the line break, or
  // an empty string if the header wasn't sent.
  std::string Header(const std::string& name) const {
    std::size_t at = headers.find(name + ": ");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    return headers.substr(at, headers.find("\r\n", at) - at);
  }
};

// A scratch installation: the built module beside a copy of the site files.
class TInstallation {
 public:
  explicit TInstallation(const std::string& ini = std::string()) {
    std::random_device rd;
    // The random name gives every installation its own copy of the module file. Copies loaded
    // earlier stay loaded, and dlopen would return the existing image if it were given the same
    // file again.
    dir_ = fs::temp_directory_path() / ("dorvbook-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    fs::copy(fs::path(DORV_SOURCE_DIR) / "app/site", dir_, fs::copy_options::recursive);
    fs::copy_file(fs::path(DORV_BINARY_DIR) / "DorvBook.so", dir_ / "DorvBook.so");
    // Replaces any settings file copied from the site, while an empty argument leaves the copied
    // files as they are. The temporary stream closes at the end of the statement, so the text is
    // on disk before Load can run.
    if (!ini.empty()) std::ofstream(dir_ / "DorvBook.ini", std::ios::trunc) << ini;
  }
  ~TInstallation() {
    // The module stays loaded (its threads are stopped by TerminateExtension); only files go.
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    fs::remove_all(dir_, ec);
  }

  bool Load() {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call. RTLD_LOCAL
    // keeps the symbols of one loaded copy from being used by copies loaded later.
    handle_ = dlopen((dir_ / "DorvBook.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return false;
    getVersion_ = reinterpret_cast<GetExtensionVersionFn>(dlsym(handle_, "GetExtensionVersion"));
    proc_ = reinterpret_cast<HttpExtensionProcFn>(dlsym(handle_, "HttpExtensionProc"));
    terminate_ = reinterpret_cast<TerminateExtensionFn>(dlsym(handle_, "TerminateExtension"));
    return getVersion_ && proc_ && terminate_;
  }

  // Sends a request and waits for its completion.
  void Send(TFakeRequest& r) {
    r.Prepare();
    DWORD result = proc_(&r.ecb);
    if (result == isapi::HSE_STATUS_PENDING) {
      // A failed assertion leaves only this function, so Get still returns the request and the
      // test's own checks run on whatever was answered.
      ASSERT_TRUE(r.WaitDone()) << r.path;
    } else {
      // Any result other than pending means the module finished within the call, so no completion
      // callback is awaited.
      r.done = true;
    }
  }

  // The request lives on the heap because its control block points back into it, and its address
  // has to stay the same when it is handed to the caller.
  std::unique_ptr<TFakeRequest> Get(const std::string& path, const std::string& query = "") {
    auto r = std::make_unique<TFakeRequest>();
    r->method = "GET";
    r->path = path;
    r->query = query;
    Send(*r);
    return r;
  }

  fs::path dir_;
  void* handle_ = nullptr;
  // These stay null until Load has found them, and Send calls proc_ without checking, so a test
  // must load the module first.
  GetExtensionVersionFn getVersion_ = nullptr;
  HttpExtensionProcFn proc_ = nullptr;
  TerminateExtensionFn terminate_ = nullptr;
};

// Takes the text between the quotes of the page's script variable, or returns an empty string for
// a page without one.
std::string SessionOf(const std::string& page) {
  const std::string mark = "var WebSessionID = \"";
  std::size_t at = page.find(mark);
  if (at == std::string::npos) return std::string();
  at += mark.size();
  return page.substr(at, page.find('"', at) - at);
}

// Each test gets a fresh installation and a newly started module. TearDown runs before site_ is
// destroyed, so the module is terminated before its folder is deleted.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site_.Load()) << dlerror();
    isapi::HseVersionInfo version{};
    // The module has to be started through this call before any request is sent; 1 means it
    // started, and the lifecycle tests below expect 0 for bad settings.
    ASSERT_EQ(site_.getVersion_(&version), 1);
    EXPECT_EQ(version.dwExtensionVersion, isapi::kExtensionVersion);
    EXPECT_STREQ(version.lpszExtensionDesc, "My Web Application");
  }
  void TearDown() override { EXPECT_EQ(site_.terminate_(isapi::HSE_TERM_MUST_UNLOAD), 1); }

  // Every request comes from 127.0.0.1, and one test starts 50 sessions at once: no rate limit.
  TInstallation site_{"[Installation]\nCacheDir=" + (fs::temp_directory_path() / "dorvbook-test-cache").string() +
                      "\nNewSessionsPerClient=0\n"};
};

TEST_F(ModuleTest, MainPageCarriesSearchBoxAndSessionIdentifier) {
  auto page = site_.Get("/");
  EXPECT_EQ(page->status, "200 OK");
  EXPECT_EQ(page->ecb.dwHttpStatusCode, 200u);
  EXPECT_EQ(page->Header("Content-Length"), std::to_string(page->response.size()));
  const std::string sid = SessionOf(page->response);
  ASSERT_EQ(sid.size(), 27u) << page->response.substr(0, 400);
  EXPECT_NE(page->response.find("id=\"searchstring\""), std::string::npos);
  // The form must carry the same identifier as the script variable, since a posted page names its
  // session through this field.
  EXPECT_NE(page->response.find("name=\"IW_SessionID\" value=\"" + sid + "\""), std::string::npos);
  EXPECT_NE(page->response.find("function OpenPdfByFileName"), std::string::npos);
  // This folder comes from the fixture's CacheDir setting. It lies outside the scratch
  // installation, so it is shared by the tests and stays behind when an installation is removed.
  EXPECT_TRUE(fs::is_directory(fs::temp_directory_path() / "dorvbook-test-cache"));
  // Every new visit is a session of its own.
  EXPECT_NE(SessionOf(site_.Get("/")->response), sid);
}

TEST_F(ModuleTest, BackButtonEndsSessionAndLeavesForGuidesPage) {
  const std::string sid = SessionOf(site_.Get("/")->response);
  ASSERT_FALSE(sid.empty());
  auto current = site_.Get("/EXEC/1/" + sid);
  EXPECT_EQ(current->status, "200 OK");
  // The page of sequence 1 again, after sequence 2 was sent: the back button.
  auto back = std::make_unique<TFakeRequest>();
  back->method = "POST";
  back->path = "/EXEC/1/" + sid;
  back->contentType = "application/x-www-form-urlencoded";
  back->body = "IW_SessionID=" + sid + "&PageSequence=1";
  site_.Send(*back);
  EXPECT_EQ(back->status, "302 Found");
  // The fixture sets no GuidesHost, so the redirect uses the host and port of the request, the
  // HTTP_HOST that Prepare filled in.
  EXPECT_EQ(back->Header("Location"), "http://book.test:8080/guides");
  EXPECT_TRUE(back->response.empty());
  // Sequence 2 would have been the next valid step, so the 404 shows that the session itself is
  // gone and not just one page of it.
  auto after = site_.Get("/EXEC/2/" + sid);
  EXPECT_EQ(after->status, "404 Not Found");
  EXPECT_NE(after->response.find("This session has ended."), std::string::npos);
}

TEST_F(ModuleTest, ServesBookFilesAndNothingElse) {
  auto pdf = site_.Get("/Files/book/pdf/debian-reference-p0001.pdf");
  EXPECT_EQ(pdf->status, "200 OK");
  EXPECT_EQ(pdf->Header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf->response, ReadFile(site_.dir_ / "files/book/pdf/debian-reference-p0001.pdf"));
  EXPECT_EQ(pdf->response.substr(0, 5), "%PDF-");
  // The lower-case prefix works as well as "/Files" above, although the folder on disk is named
  // "files".
  auto txt = site_.Get("/files/book/txt/debian-reference-p0004.txt");
  EXPECT_NE(txt->response.find("Mail transport agent (MTA)"), std::string::npos);

  // Folders, paths that climb out with "..", installation files asked for directly and a name that
  // doesn't exist all get the same 404, so the status doesn't reveal which of them exist.
  for (const char* path : {"/Files/", "/Files/book/", "/Files/../DorvBook.ini", "/Files/../DorvBook.so",
                           "/Files/../DorvBook.err", "/Files/../Templates/WebMainForm.html",
                           "/DorvBook.ini", "/DorvBook.so", "/Files/book/pdf/none.pdf"}) {
    auto r = site_.Get(path);
    EXPECT_EQ(r->status, "404 Not Found") << path;
  }
}

TEST_F(ModuleTest, HeadSendsNoBodyAndOversizedContentIsRefused) {
  auto head = std::make_unique<TFakeRequest>();
  head->method = "HEAD";
  head->path = "/Files/book/pdf/debian-reference-p0001.pdf";
  site_.Send(*head);
  EXPECT_EQ(head->status, "200 OK");
  // HEAD announces the length of the whole file, as GET would, while the body stays empty.
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(fs::file_size(site_.dir_ / "files/book/pdf/debian-reference-p0001.pdf")));
  EXPECT_TRUE(head->response.empty());

  auto big = std::make_unique<TFakeRequest>();
  big->method = "POST";
  big->path = "/";
  big->body = "OPER=SEARCHBOOK";
  // Send is bypassed because it calls Prepare itself, which would set cbTotalBytes back to the
  // real 15 bytes.
  big->Prepare();
  big->ecb.cbTotalBytes = 64u << 20;  // announced, never sent
  ASSERT_EQ(site_.proc_(&big->ecb), isapi::HSE_STATUS_PENDING);
  ASSERT_TRUE(big->WaitDone());
  EXPECT_EQ(big->status, "413 Content Too Large");
}

TEST_F(ModuleTest, ManyRequestsAtOnceAllComplete) {
  constexpr int kRequests = 100;
  // Sized up front so that each thread writes only its own slot and the vector never reallocates;
  // no lock is needed.
  std::vector<std::unique_ptr<TFakeRequest>> requests(kRequests);
  std::vector<std::thread> senders;
  for (int i = 0; i < kRequests; ++i) {
    senders.emplace_back([&, i] { requests[i] = site_.Get(i % 2 ? "/" : "/Files/book/pdf/debian-reference-p0002.pdf"); });
  }
  // All threads are joined before the slots are read. Even indexes hold the 50 PDF answers, odd
  // ones the 50 new sessions.
  for (auto& t : senders) t.join();
  for (auto& r : requests) EXPECT_EQ(r->status, "200 OK");
}

// Doesn't use the fixture, whose TearDown would terminate the module a second time.
TEST(ModuleLifecycle, AfterTerminationRequestsAreRefused) {
  TInstallation site;
  ASSERT_TRUE(site.Load()) << dlerror();
  isapi::HseVersionInfo version{};
  ASSERT_EQ(site.getVersion_(&version), 1);
  EXPECT_EQ(site.terminate_(isapi::HSE_TERM_MUST_UNLOAD), 1);
  TFakeRequest r;
  r.method = "GET";
  r.path = "/";
  r.Prepare();
  // The refusal is complete when the call returns, so the status can be read without waiting for a
  // completion.
  EXPECT_EQ(site.proc_(&r.ecb), isapi::HSE_STATUS_SUCCESS);
  EXPECT_EQ(r.status, "503 Service Unavailable");
  EXPECT_FALSE(fs::exists(site.dir_ / "DorvBook.err"));
}

TEST(ModuleLifecycle, GuidesHostComesFromSettings) {
  TInstallation site("[Installation]\nGuidesHost=www.publisher.example\n");
  ASSERT_TRUE(site.Load()) << dlerror();
  isapi::HseVersionInfo version{};
  ASSERT_EQ(site.getVersion_(&version), 1);
  const std::string sid = SessionOf(site.Get("/")->response);
  // The first page has already moved the session past sequence 0, so this request counts as the
  // back button and gets the redirect.
  auto back = site.Get("/EXEC/0/" + sid);
  EXPECT_EQ(back->Header("Location"), "http://www.publisher.example/guides");
  site.terminate_(0);
}

TEST(ModuleLifecycle, StartFailureIsWrittenToErrFile) {
  TInstallation site("[Installation\nCacheDir=/tmp/x\n");
  ASSERT_TRUE(site.Load()) << dlerror();
  isapi::HseVersionInfo version{};
  EXPECT_EQ(site.getVersion_(&version), 0);
  const std::string err = ReadFile(site.dir_ / "DorvBook.err");
  // Comparing the whole file shows that the failed start left exactly one message, ended by CRLF.
  EXPECT_EQ(err, "Error: Settings file " + (site.dir_ / "DorvBook.ini").string() +
                     ": syntax error on line 1\r\n");
}

TEST(ModuleLifecycle, UnsafeGuidesHostIsRefusedAtStart) {
  TInstallation site("[Installation]\nGuidesHost=evil.example/x?y\n");
  ASSERT_TRUE(site.Load()) << dlerror();
  isapi::HseVersionInfo version{};
  EXPECT_EQ(site.getVersion_(&version), 0);
  EXPECT_NE(ReadFile(site.dir_ / "DorvBook.err").find("GuidesHost is not a host name"),
            std::string::npos);
}

}  // namespace
