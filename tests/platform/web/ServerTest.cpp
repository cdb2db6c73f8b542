#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/web/AppForm.h"
#include "platform/web/Server.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

using webtest::Between;
using webtest::TProbeData;
using webtest::TScratchDir;
using webtest::TTestForm;

// Builds a folder with a template, servable files and files that must stay out of reach, and
// drives a server over it. A test calls MakeServer before Get, because Get uses the server that
// the fixture owns.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("templates/TestForm.html",
               "<html><head><title>t</title></head><body>"
               "<form id=\"f\" action=\"{%FormAction%}\"><input name=\"q\"></form>"
               "<span id=\"sid\">{%SessionID%}</span>{%NotAFrameworkTag%}</body></html>");
    // The entries in the files folder set up the refusals tested later: a hidden file, a settings
    // file and a link that leads outside the folder.
    dir_.Write("files/book/pdf/a.pdf", "%PDF-1.4 test");
    dir_.Write("files/.hidden", "secret");
    dir_.Write("files/Module.ini", "[x]");
    dir_.Write("outside.txt", "outside");
    std::filesystem::create_symlink(dir_.Path() + "outside.txt", dir_.Path() + "files/link.txt");
    RegisterMainFormClass([] { return std::make_unique<TTestForm>(); });
  }

  // The registered factory is not part of the server, so it is cleared here to keep it from
  // reaching the next test.
  void TearDown() override { RegisterMainFormClass(nullptr); }

  TWebServer& MakeServer() {
    auto controller = std::make_unique<TWebServerControllerBase>();
    // Attaches a probe to each new session; it raises freed_ when released. Tests that replace
    // this hook must attach their own probe to keep counting.
    controller->OnNewSession = [this](TWebSession& session, std::unique_ptr<TWebAppForm>&) {
      session.SetData(std::make_unique<TProbeData>(freed_));
    };
    controller->CacheDir = dir_.Path() + "cache";
    // Module.ini lies inside the served folder, but its path is passed here and requests for it
    // are refused.
    server_ = std::make_unique<TWebServer>(std::move(controller), dir_.Path(),
                                          std::vector<std::string>{dir_.Path() + "files/Module.ini"});
    return *server_;
  }

  // Dispatches one request without a network connection. The script prefix is set apart from the
  // path, so callers pass only the part behind it.
  TWebResponse Get(const std::string& path, const std::string& query = "") {
    TWebRequest request;
    request.ScriptName = "/DorvGuide";
    request.PathInfo = path;
    request.QueryString = query;
    request.Headers["host"] = "example.test";
    TWebResponse response;
    server_->Dispatch(request, response);
    return response;
  }

  // Starts a session and returns its identifier.
  std::string NewSession() {
    TWebResponse page = Get("/");
    EXPECT_EQ(page.StatusCode, 200);
    return Between(page.Content(), "<span id=\"sid\">", "</span>");
  }

  // Members are destroyed in reverse order, so the server and its sessions go first, while the
  // counter used by their probes and the folder still exist.
  TScratchDir dir_;
  std::atomic<int> freed_{0};
  std::unique_ptr<TWebServer> server_;
};

TEST_F(WebServerTest, NewSessionRendersTemplateWithSessionFields) {
  TWebServer& server = MakeServer();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Path() + "cache"));
  TWebResponse page = Get("/");
  ASSERT_EQ(page.StatusCode, 200);
  const std::string& html = page.Content();
  std::string sid = Between(html, "<span id=\"sid\">", "</span>");
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(server.Sessions().Count(), 1u);
  EXPECT_NE(html.find("var WebSessionID = \"" + sid + "\";"), std::string::npos);
  // The form tag becomes the prefix, EXEC, the sequence number and the session id, and a hidden
  // field with the id follows the opening form tag. The first page carries sequence 1.
  EXPECT_NE(html.find("action=\"/DorvGuide/EXEC/1/" + sid + "\"><input type=\"hidden\" "
                      "name=\"IW_SessionID\" value=\"" + sid + "\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("{%NotAFrameworkTag%}"), std::string::npos);  // not ours: kept
  // The script must come before the end of the head, so that the session variable is set before
  // the body loads.
  EXPECT_LT(html.find("<script"), html.find("</head>"));
}

TEST_F(WebServerTest, StaleSequenceRunsBackButtonHandlerThatEndsSession) {
  TWebServer& server = MakeServer();
  int calls = 0;
  // The handler gets the submitted and the current sequence number. By setting handled and
  // clearing execute it settles the request itself, so the redirect is the answer and the form is
  // not run.
  server.Controller().OnBackButton = [&](int submitted, int current, const std::string& form,
                                         bool& handled, bool& execute) {
    ++calls;
    EXPECT_EQ(submitted, 0);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(form, "TestForm");
    CurrentWebSession()->TerminateAndRedirect("http://example.test/guides");
    handled = true;
    execute = false;
  };
  std::string sid = NewSession();
  // The first page stands at 1, so 0 is a page the user has gone back to.
  TWebResponse stale = Get("/EXEC/0/" + sid);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stale.StatusCode, 302);
  EXPECT_EQ(stale.HeaderValue("Location"), "http://example.test/guides");
  EXPECT_EQ(server.Sessions().Count(), 0u);
  // Exactly one release: the probe is neither leaked nor freed twice when the handler ends the
  // session during its own request.
  EXPECT_EQ(freed_.load(), 1);
  // The page of the ended session no longer reaches it.
  EXPECT_EQ(Get("/EXEC/1/" + sid).StatusCode, 404);
}

TEST_F(WebServerTest, SessionTimeoutEndsIdleSessions) {
  using namespace std::chrono_literals;
  TWebServer& server = MakeServer();
  NewSession();
  // The clock is read after the session starts, and later times are passed in, so nothing has to
  // wait. Nine minutes stays below the ten-minute limit, and the extra second goes past it.
  const auto now = TWebSessionList::Clock::now();
  EXPECT_EQ(server.EndIdleSessions(now + 9min), 0u);
  EXPECT_EQ(server.EndIdleSessions(now + 10min + 1s), 1u);
  EXPECT_EQ(freed_.load(), 1);
  NewSession();
  // With 0 even a session idle for 1000 minutes stays, so 0 must not be read as a limit that has
  // already passed.
  server.Controller().SessionTimeout = 0;  // no time-out
  EXPECT_EQ(server.EndIdleSessions(now + 1000min), 0u);
  EXPECT_EQ(server.Sessions().Count(), 1u);
}

TEST_F(WebServerTest, CurrentSequenceMovesOnAndUnhandledStalePageIsShownAgain) {
  MakeServer();
  std::string sid = NewSession();
  // The lower-case exec is accepted, while the links in the page are written in capitals.
  TWebResponse next = Get("/exec/1/" + sid);
  ASSERT_EQ(next.StatusCode, 200);
  EXPECT_NE(next.Content().find("/EXEC/2/" + sid), std::string::npos);
  // No back-button handler: the stale request changes nothing.
  TWebResponse stale = Get("/EXEC/1/" + sid);
  ASSERT_EQ(stale.StatusCode, 200);
  // Still 2 and not 3: a stale request shows the current page again without moving the sequence
  // on.
  EXPECT_NE(stale.Content().find("/EXEC/2/" + sid), std::string::npos);
}

TEST_F(WebServerTest, BeforeDispatchCanTakeRequestOver) {
  TWebServer& server = MakeServer();
  server.Controller().OnBeforeDispatch = [](TWebServerControllerBase&, TWebRequest& request,
                                            TWebResponse& response, bool& handled) {
    // Returning with handled unset leaves the request to the framework. The lookup ignores case,
    // so the query "oper=x" is taken over.
    if (request.QueryFields().Values("OPER").empty()) return;
    response.SetContent("answer");
    handled = true;
  };
  TWebResponse taken = Get("/", "oper=x");
  EXPECT_EQ(taken.Content(), "answer");
  // The hook runs before a session is created, so a request it answers costs none.
  EXPECT_EQ(server.Sessions().Count(), 0u);
  // A decoding error leaves the handler; the framework answers it as a failed request.
  TWebResponse failed = Get("/", "OPER=%4");
  // Decoding "%4" throws inside the hook, before handled is set; the framework turns that into an
  // error page with the message.
  EXPECT_EQ(failed.StatusCode, 500);
  EXPECT_NE(failed.Content().find("escape"), std::string::npos);
  EXPECT_EQ(server.Sessions().Count(), 0u);
}

TEST_F(WebServerTest, FailedSessionStartKeepsNoSession) {
  TWebServer& server = MakeServer();
  server.Controller().OnNewSession = [this](TWebSession& session, std::unique_ptr<TWebAppForm>&) {
    // The probe is attached before the exception, so the count below shows that a failed start
    // also releases data already given to the session.
    session.SetData(std::make_unique<TProbeData>(freed_));
    throw EWebError("book <missing>");
  };
  TWebResponse page = Get("/");
  EXPECT_EQ(page.StatusCode, 500);
  // The message is escaped, so text from an exception cannot add markup to the error page.
  EXPECT_NE(page.Content().find("book &lt;missing&gt;"), std::string::npos);
  EXPECT_EQ(server.Sessions().Count(), 0u);
  EXPECT_EQ(freed_.load(), 1);
}

TEST_F(WebServerTest, InternalFilesServeOnlyFilesInsideTheFolder) {
  MakeServer();
  // The folder is "files" on disk and "Files" in the settings.
  TWebResponse pdf = Get("/Files/book/pdf/a.pdf");
  EXPECT_EQ(pdf.StatusCode, 200);
  EXPECT_EQ(pdf.ContentType, "application/pdf");
  EXPECT_EQ(pdf.FileSize, 13u);
  EXPECT_EQ(Get("/DorvGuide/Files/book/pdf/a.pdf").FileSize, 0u);  // not below the prefix twice

  for (const char* path : {"/Files/", "/Files/book", "/Files/book/pdf/", "/Files/../outside.txt",
                           "/Files/book/../../outside.txt", "/Files/./book/pdf/a.pdf",
                           "/Files/link.txt", "/Files/Module.ini", "/Files/module.INI",
                           "/Files/missing.pdf", "/Files/book\\pdf\\a.pdf",
                           "/templates/TestForm.html"}) {
    TWebResponse r = Get(path);
    EXPECT_EQ(r.StatusCode, 404) << path;
    EXPECT_TRUE(r.FilePath.empty()) << path;
  }
}

TEST_F(WebServerTest, MissingTemplateIsReportedNotRendered) {
  // The form class stays registered, so only the template is missing when the first page is
  // rendered.
  std::filesystem::remove(dir_.Path() + "templates/TestForm.html");
  TWebServer& server = MakeServer();
  TWebResponse page = Get("/");
  EXPECT_EQ(page.StatusCode, 500);
  EXPECT_NE(page.Content().find("Template file not found"), std::string::npos);
  // The session begun for this request is dropped again when its first page cannot be rendered.
  EXPECT_EQ(server.Sessions().Count(), 0u);
}

}  // namespace
}  // namespace dorv
