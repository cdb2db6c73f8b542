// The page of a failed request, a failed session start among them: the reader sees the
// message without the installation's folder, the log (standard error) has it whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/web/AppForm.h"
#include "platform/web/Server.h"
#include "platform/web/ServerController.h"
#include "platform/web/Session.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

TEST(WebFailurePage, NamesNoServerPathButTheLogDoes) {
  webtest::TScratchDir dir;
  dir.Write("files/book/txt/x.txt", "x");
  const std::string real = std::filesystem::canonical(dir.Path()).string();
  auto controller = std::make_unique<TWebServerControllerBase>();
  std::string message;
  controller->OnNewSession = [&](TWebSession&, std::unique_ptr<TWebAppForm>&) {
    throw EWebError(message);
  };
  controller->CacheDir = dir.Path() + "cache";
  TWebServer server(std::move(controller), dir.Path(), {});
  struct TCase {
    std::string thrown, shown;
  } cases[] = {
      {"Cannot open file \"" + dir.Path() + "files/book/txt/x.txt\"",
       "Cannot open file &quot;files/book/txt/x.txt&quot;"},
      {"Cannot open " + real + "/files and " + real, "Cannot open files and ."},
      {"book <missing>", "book &lt;missing&gt;"},
  };
  for (const TCase& c : cases) {
    message = c.thrown;
    TWebRequest request;
    request.ScriptName = "/DorvGuide";
    request.PathInfo = "/";
    TWebResponse response;
    ::testing::internal::CaptureStderr();
    server.Dispatch(request, response);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.StatusCode, 500);
    const std::string page = response.Content();
    EXPECT_NE(page.find("<p>" + c.shown + "</p>"), std::string::npos) << page;
    EXPECT_EQ(page.find(real), std::string::npos) << page;
    EXPECT_EQ(page.find(dir.Path()), std::string::npos) << page;
    EXPECT_EQ(log, "web module: request failed: " + c.thrown + "\n");
  }
}

}  // namespace
}  // namespace dorv
