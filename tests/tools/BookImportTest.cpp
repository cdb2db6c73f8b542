// The book import: page PDFs and Windows-1252 page texts from small PDFs made here with qpdf,
// the errors for files that are not PDFs, and that a failed document leaves nothing behind.

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/ToolTestSupport.h"
#include "tools/dorvbook-import/BookImport.h"

namespace dorv::tools {
namespace {
namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

// Writes a PDF whose page n shows the lines pages[n] in Helvetica. The font's encoding is
// WinAnsi with code 200 drawn as a Greek Omega, which Windows-1252 lacks. Lines are PDF string
// bodies, so octal escapes give other codes.
void WritePdf(const std::string& path, const std::vector<std::vector<std::string>>& pages,
              const char* userPassword = nullptr) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
      "/BaseEncoding /WinAnsiEncoding /Differences [200 /Omega] >> >>"));
  QPDFObjectHandle resources = QPDFObjectHandle::parse("<< /Font << >> >>");
  resources.getKey("/Font").replaceKey("/F1", font);
  for (const std::vector<std::string>& lines : pages) {
    std::string content = "BT /F1 12 Tf 14 TL 72 720 Td";
    for (const std::string& line : lines) content += " (" + line + ") Tj T*";
    content += " ET";
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    page.replaceKey("/Resources", resources);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  if (userPassword)
    writer.setR6EncryptionParameters(userPassword, "owner", true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
  writer.write();
}

// Names of the entries of a folder, sorted; empty when it does not exist.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BookImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dorv-import-XXXXXX";
    folder = mkdtemp(pattern);
    out = folder + "/book";
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string File(const std::string& name) const { return folder + "/" + name; }

  // The message of the import's error for `pdf`, or "" when it succeeds.
  std::string ImportError(const std::string& pdf) {
    try {
      ImportPdf(pdf, out);
    } catch (const EBookImportError& e) {
      return e.what();
    }
    return "";
  }

  std::string folder;
  std::string out;
};

TEST_F(BookImportTest, WritesOnePdfAndOneTextPerPage) {
  WritePdf(File("Guide.pdf"), {{"The harbour at dawn", "Caf\\351 cr\\350me \\200 5"},
                               {"Second page: \\310 is Omega"},
                               {}});
  std::vector<std::pair<int, int>> steps;
  EXPECT_EQ(ImportPdf(File("Guide.pdf"), out, [&](int done, int total) { steps.emplace_back(done, total); }), 3);
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));

  EXPECT_EQ(Entries(out), (std::vector<std::string>{"pdf", "txt"}));  // no staging folder left
  EXPECT_EQ(Entries(out + "/pdf"),
            (std::vector<std::string>{"Guide-p0001.pdf", "Guide-p0002.pdf", "Guide-p0003.pdf"}));
  EXPECT_EQ(Entries(out + "/txt"),
            (std::vector<std::string>{"Guide-p0001.txt", "Guide-p0002.txt", "Guide-p0003.txt"}));

  // Texts are Windows-1252 lines ending in line feeds; what the code page lacks becomes '?'.
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0001.txt"), "The harbour at dawn\nCaf\xE9 cr\xE8me \x80 5\n");
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0002.txt"), "Second page: ? is Omega\n");
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0003.txt"), "");

  // Each page PDF is a document of exactly that one page.
  const char* firstWords[] = {"The harbour", "Second page", ""};
  for (int n = 1; n <= 3; ++n) {
    const std::string pagePdf = out + "/pdf/" + PageFileName("Guide", n, "pdf");
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pagePdf));
    ASSERT_TRUE(doc) << pagePdf;
    ASSERT_EQ(doc->pages(), 1) << pagePdf;
    std::unique_ptr<poppler::page> page(doc->create_page(0));
    const poppler::byte_array text = page->text().to_utf8();
    EXPECT_EQ(std::string(text.data(), text.size()).rfind(firstWords[n - 1], 0), 0u) << pagePdf;
  }

  // A second import of the same document replaces its pages.
  WritePdf(File("Guide.pdf"), {{"Rewritten"}});
  EXPECT_EQ(ImportPdf(File("Guide.pdf"), out), 1);
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0001.txt"), "Rewritten\n");
}

TEST_F(BookImportTest, RefusesWhatIsNotARegularReadablePdf) {
  WriteAll(File("notes.pdf"), "Just some text, no PDF at all.\n");
  WriteAll(File("broken.pdf"), "%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage\n");
  WriteAll(File("empty.pdf"), "");
  WritePdf(File("locked.pdf"), {{"secret"}}, "letmein");
  fs::create_directory(File("folder.pdf"));
  struct {
    const char* name;
    const char* why;
  } cases[] = {
      {"notes.pdf", "is not a PDF file (no %PDF- header)"},
      {"empty.pdf", "is not a PDF file (no %PDF- header)"},
      {"broken.pdf", "is damaged or not a PDF file"},
      {"locked.pdf", "is protected by a password"},
      {"folder.pdf", "is a folder, not a PDF file"},
      {"missing.pdf", "cannot be read (No such file or directory)"},
  };
  for (const auto& c : cases) {
    const std::string message = ImportError(File(c.name));
    EXPECT_EQ(message.rfind(File(c.name) + ": " + c.why, 0), 0u) << message;
  }
  // Nothing of the refused files is written, not even a staging folder.
  for (const std::string& entry : Entries(out)) EXPECT_TRUE(entry == "pdf" || entry == "txt") << entry;
  EXPECT_TRUE(Entries(out + "/pdf").empty());
  EXPECT_TRUE(Entries(out + "/txt").empty());
}

TEST_F(BookImportTest, AFailureWhileMovingIntoPlaceTakesBackThePagesMoved) {
  WritePdf(File("guide.pdf"), {{"one"}, {"two"}, {"three"}});
  // A folder where the second page's text belongs cannot be replaced by a file.
  fs::create_directories(out + "/txt/guide-p0002.txt/keep");
  const std::string message = ImportError(File("guide.pdf"));
  EXPECT_NE(message.find("cannot move " + out + "/txt/guide-p0002.txt into place"), std::string::npos)
      << message;
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"pdf", "txt"}));
  EXPECT_TRUE(Entries(out + "/pdf").empty());
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"guide-p0002.txt"}));
}

TEST(BookImportNames, StemsArePlainNamesThatFitThePdfNameField) {
  struct {
    std::string path;
    std::string stem;
  } cases[] = {
      {"/books/My Guide.pdf", "My Guide"},
      {"guide.v2.pdf", "guide.v2"},
      {"a..b.pdf", "a.b"},
      {"Gu\xC3\xAD" "a.pdf", "Gu__a"},  // UTF-8 i with acute: two bytes
      {"x'&\"<y>.pdf", "x____y_"},
      {"..pdf", "page"},
      {"noextension", "noextension"},
      {std::string(120, 'n') + ".pdf", std::string(90, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(PageStem(c.path), c.stem) << c.path;
  EXPECT_EQ(PageFileName("guide", 7, "txt"), "guide-p0007.txt");
  EXPECT_EQ(PageFileName("guide", 12345, "pdf"), "guide-p12345.pdf");
}

// The program itself: exit codes, messages and the files of the documents that import.
TEST_F(BookImportTest, CommandImportsWhatItCanAndExitsOneOnAnyFailure) {
  const std::string tool = std::string(DORV_BINARY_DIR) + "/dorvbook-import";
  WritePdf(File("good.pdf"), {{"alpha"}, {"beta"}});
  WriteAll(File("bad.pdf"), "plain text\n");
  auto run = [&](const std::string& args) {
    const std::string command = tool + " " + args + " >" + File("stdout") + " 2>" + File("stderr");
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  EXPECT_EQ(run(File("bad.pdf") + " " + File("good.pdf") + " --out " + out), 1);
  EXPECT_EQ(ReadAll(File("stdout")), File("good.pdf") + ": 2 pages\n");
  // Not a terminal: no progress bar, only the error.
  EXPECT_EQ(ReadAll(File("stderr")),
            "dorvbook-import: " + File("bad.pdf") + ": is not a PDF file (no %PDF- header)\n");
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"good-p0001.txt", "good-p0002.txt"}));

  // Two documents of one stem are refused before anything is written.
  fs::create_directory(File("other"));
  WritePdf(File("other/good.pdf"), {{"gamma"}});
  const std::string second = folder + "/second";
  EXPECT_EQ(run(File("good.pdf") + " " + File("other/good.pdf") + " --out " + second), 1);
  EXPECT_NE(ReadAll(File("stderr")).find("rename one of them"), std::string::npos);
  EXPECT_FALSE(fs::exists(second));

  EXPECT_EQ(run(File("good.pdf") + " --out " + second), 0);
  EXPECT_EQ(Entries(second + "/pdf"), (std::vector<std::string>{"good-p0001.pdf", "good-p0002.pdf"}));
  EXPECT_NE(run(File("good.pdf")), 0);  // --out is required
  EXPECT_NE(run("--out " + second), 0);  // and at least one PDF
}

}  // namespace
}  // namespace dorv::tools
