// The module's internal files by name, by the same rules as the host's handler: a part is one
// folder entry whatever bytes it holds, a Windows-1252 name finds the UTF-8 file it stands for,
// and only the dot names, links out of the folder and the protected files are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/web/StaticFiles.h"
#include "tests/platform/web/WebTestSupport.h"

namespace dorv {
namespace {

TEST(WebStaticFiles, EveryFileNameOfTheFolderResolvesByItsBytes) {
  webtest::TScratchDir dir;
  for (const char* name : {"back\\slash.pdf", "a..b.pdf", "caf\xC3\xA9.pdf", "line\nbreak.pdf",
                           ".hidden.pdf", "Module.ini"}) {
    dir.Write(std::string("files/pdf/") + name, name);
  }
  dir.Write("outside.pdf", "outside");
  std::filesystem::create_symlink(dir.Path() + "outside.pdf", dir.Path() + "files/pdf/link.pdf");
  const std::string root = std::filesystem::canonical(dir.Path() + "files").string();
  TWebStaticFiles files(dir.Path() + "files", {dir.Path() + "files/pdf/Module.ini"});
  struct TCase {
    const char* url;
    const char* file;  // nullptr: refused
  } cases[] = {
      {"pdf/back\\slash.pdf", "back\\slash.pdf"},
      {"pdf/a..b.pdf", "a..b.pdf"},
      {"pdf/caf\xE9.pdf", "caf\xC3\xA9.pdf"},
      {"PDF/CAF\xE9.PDF", "caf\xC3\xA9.pdf"},
      {"pdf/line\nbreak.pdf", "line\nbreak.pdf"},
      {"pdf/.hidden.pdf", ".hidden.pdf"},
      {"pdf/../outside.pdf", nullptr},
      {"pdf/./a..b.pdf", nullptr},
      {"pdf\\a..b.pdf", nullptr},
      {"pdf/link.pdf", nullptr},
      {"pdf/module.INI", nullptr},
      {"pdf/", nullptr},
  };
  for (const TCase& c : cases) {
    std::optional<std::string> path = files.Resolve(c.url);
    if (c.file == nullptr) {
      EXPECT_FALSE(path) << c.url << " gave " << path.value_or("");
    } else {
      EXPECT_EQ(path.value_or(""), root + "/pdf/" + c.file) << c.url;
    }
  }
}

}  // namespace
}  // namespace dorv
