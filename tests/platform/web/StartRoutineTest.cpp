/*
 * Checks how the web module starts and what its controller is set to by default. A failed start
 * does not throw to the caller: it appends one line to an .err file beside the module and leaves
 * no server. The registered controller class is shared by the whole process, so tests that set one
 * put null back before they end.
 */
#include <gtest/gtest.h>

#include "platform/web/FileNames.h"
#include "platform/web/IsapiApp.h"
#include "platform/web/ServerController.h"
#include "platform/web/WebError.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

using webtest::TScratchDir;

// The placeholder makes a missing file differ from an empty one in a failed comparison.
std::string ReadErr(const TScratchDir& dir) {
  return ReadWholeFile(dir.Path() + "DorvBook.err").value_or("<no file>");
}

TEST(WebStartRoutine, ProgramIsNotALibrary) {
  // This test runs in the test program itself.
  EXPECT_FALSE(LoadedAsLibrary());
  EXPECT_EQ(ChangeFileExt("/site/DorvBook.so", ".err"), "/site/DorvBook.err");
  // The dot belongs to a folder, not to the file name, so the extension is appended and the folder
  // stays as it is.
  EXPECT_EQ(ChangeFileExt("/site.d/DorvBook", ".err"), "/site.d/DorvBook.err");
}

TEST(WebStartRoutine, EachFailureAppendsOneErrorLine) {
  TScratchDir dir;
  const std::string module = dir.Path() + "DorvBook.so";
  StartWebModuleFor(module, false);
  EXPECT_EQ(ReadErr(dir), "Error: ISAPI version must be a library.\r\n");
  EXPECT_EQ(IsapiServer(), nullptr);

  // A failing creation handler is caught the same way; its message stays on one line.
  RegisterServerControllerClass([] {
    auto c = std::make_unique<TWebServerControllerBase>();
    // The carriage return and the line feed each turn into a space, hence the two spaces in the
    // expected line.
    c->OnCreate = [](TWebServerControllerBase&) { throw EWebError("no cache\r\nfolder"); };
    return c;
  });
  StartWebModuleFor(module, true);
  // Without a class the third start fails for a different reason, showing that lines are added in
  // order and earlier ones are kept.
  RegisterServerControllerClass(nullptr);
  StartWebModuleFor(module, true);
  EXPECT_EQ(ReadErr(dir),
            "Error: ISAPI version must be a library.\r\n"
            "Error: no cache  folder\r\n"
            "Error: No server controller class is registered.\r\n");
  EXPECT_EQ(IsapiServer(), nullptr);
  isapi::HseVersionInfo version{};
  EXPECT_EQ(IsapiGetExtensionVersion(&version), 0);
}

TEST(WebStartRoutine, LaterControllerRegistrationReplacesEarlier) {
  RegisterServerControllerClass([] {
    auto c = std::make_unique<TWebServerControllerBase>();
    c->AppName = "first";
    return c;
  });
  RegisterServerControllerClass([] {
    auto c = std::make_unique<TWebServerControllerBase>();
    c->AppName = "second";
    return c;
  });
  EXPECT_EQ(CreateServerController()->AppName, "second");
  RegisterServerControllerClass(nullptr);
  EXPECT_EQ(CreateServerController(), nullptr);
}

TEST(WebServerController, SettingsDefaults) {
  TWebServerControllerBase c;
  EXPECT_EQ(c.ThreadPoolSize, 32);
  EXPECT_EQ(c.SessionTimeout, 10);
  EXPECT_EQ(c.SessionTrackingMethod, TWebSessionTrackingMethod::tmURL);
  EXPECT_EQ(c.InternalFilesDir, "Files");
  EXPECT_EQ(c.InternalFilesURL, "/DorvGuide/Files");
  EXPECT_EQ(c.ExecCmd, "EXEC");
  EXPECT_EQ(c.ExceptionDisplayMode, TWebShowMessageType::smAlert);
  EXPECT_EQ(c.SupportedBrowsers, unsigned(brIE | brGecko | brOpera | brSafari));
  EXPECT_EQ(c.SSLOptions.SSLVersion, TWebSSLVersion::sslv3);
  EXPECT_EQ(c.Compression.Level, 6);
}

}  // namespace
}  // namespace dorv
