// Prints the heap held per idle web session of the framework alone (session, main form and an
// empty data slot); the application's own data object comes on top.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>

#include "platform/web/AppForm.h"
#include "platform/web/Server.h"
#include "platform/web/WebRequest.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

TEST(WebSessionMemory, HeapPerIdleSession) {
  webtest::TScratchDir dir;
  dir.Write("Templates/TestForm.html", "<html><head></head><body><form action=\"x\"></form></body></html>");
  RegisterMainFormClass([] { return std::make_unique<webtest::TTestForm>(); });
  TWebServer server(std::make_unique<TWebServerControllerBase>(), dir.Path(), {});
  constexpr int kSessions = 2000;
  auto serve = [&] {
    TWebRequest request;
    request.PathInfo = "/";
    TWebResponse response;
    server.Dispatch(request, response);
    ASSERT_EQ(response.StatusCode, 200);
  };
  serve();  // warms up the allocator's pools
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kSessions; ++i) serve();
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_EQ(server.Sessions().Count(), std::size_t(kSessions + 1));
  std::printf("[ memory ] framework heap per idle web session: %zu bytes\n",
              (after - before) / kSessions);
  RegisterMainFormClass(nullptr);
}

}  // namespace
}  // namespace dorv
