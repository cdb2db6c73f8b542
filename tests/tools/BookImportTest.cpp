// The book import: page PDFs and Windows-1252 page texts from small PDFs made here with qpdf,
// the errors for files that are not PDFs, that a failed document or run leaves nothing behind,
// and what the tool prints.

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/tools/ToolTestSupport.h"
#include "tools/dorvbook-import/BookImport.h"
#include "tools/dorvbook-import/ImportReport.h"

namespace dorv::tools {
namespace {
namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

struct TPdfOptions {
  const char* userPassword = nullptr;
  // Encrypted with an owner password only, its permissions forbidding text extraction.
  bool forbidExtraction = false;
  // Bytes of an image shown on each page, all the images in the one resource dictionary the
  // pages share (0: no images).
  int imageBytes = 0;
};

// Writes a PDF whose page n shows the lines pages[n] in Helvetica. The font's encoding is
// WinAnsi with code 200 drawn as a Greek Omega and 201, 202 as the Japanese 日 and 本, which
// Windows-1252 lacks. Lines are PDF string bodies, so octal escapes give other codes.
void WritePdf(const std::string& path, const std::vector<std::vector<std::string>>& pages,
              const TPdfOptions& options = {}) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
      "/BaseEncoding /WinAnsiEncoding /Differences [200 /Omega /uni65E5 /uni672C] >> >>"));
  QPDFObjectHandle resources = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Font << >> /XObject << >> >>"));
  resources.getKey("/Font").replaceKey("/F1", font);
  for (size_t n = 0; n < pages.size(); ++n) {
    std::string content = "BT /F1 12 Tf 14 TL 72 720 Td";
    for (const std::string& line : pages[n]) content += " (" + line + ") Tj T*";
    content += " ET";
    if (options.imageBytes > 0) {
      // Noise, so that compression cannot hide an image copied where it is not used.
      std::string pixels(size_t(options.imageBytes), '\0');
      uint32_t state = 2463534242u + uint32_t(n);
      for (char& c : pixels) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        c = char(state);
      }
      QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, pixels);
      image.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      image.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
      image.getDict().replaceKey("/Width", QPDFObjectHandle::newInteger(options.imageBytes));
      image.getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(1));
      image.getDict().replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
      image.getDict().replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
      const std::string name = "/Im" + std::to_string(n + 1);
      resources.getKey("/XObject").replaceKey(name, image);
      content += " q 100 0 0 10 72 100 cm " + name + " Do Q";
    }
    QPDFObjectHandle page = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
    page.replaceKey("/Resources", resources);
    QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter writer(pdf, path.c_str());
  if (options.userPassword)
    writer.setR6EncryptionParameters(options.userPassword, "owner", true, true, true, true, true, true,
                                     qpdf_r3p_full, true);
  if (options.forbidExtraction)
    writer.setR6EncryptionParameters("", "owner", false, false, true, true, true, true, qpdf_r3p_full, true);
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
                               {"\\311\\312 means Japan?"},
                               {}});
  std::vector<std::pair<int, int>> steps;
  const TImportTally tally =
      ImportPdf(File("Guide.pdf"), out, [&](int done, int total) { steps.emplace_back(done, total); });
  EXPECT_EQ(tally.pages, 4);
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));

  EXPECT_EQ(Entries(out), (std::vector<std::string>{"pdf", "txt"}));  // no staging folder left
  EXPECT_EQ(Entries(out + "/pdf"), (std::vector<std::string>{"Guide-p0001.pdf", "Guide-p0002.pdf",
                                                             "Guide-p0003.pdf", "Guide-p0004.pdf"}));
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"Guide-p0001.txt", "Guide-p0002.txt",
                                                             "Guide-p0003.txt", "Guide-p0004.txt"}));

  // Texts are Windows-1252 lines ending in line feeds; what the code page lacks becomes '?',
  // and is counted (the text's own question mark is not).
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0001.txt"), "The harbour at dawn\nCaf\xE9 cr\xE8me \x80 5\n");
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0002.txt"), "Second page: ? is Omega\n");
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0003.txt"), "?? means Japan?\n");
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0004.txt"), "");
  EXPECT_EQ(tally.lostCharacters, 3);
  EXPECT_EQ(tally.pagesWithLostCharacters, 2);
  EXPECT_FALSE(tally.extractionForbidden);

  // The sizes are those of the files.
  uintmax_t pdfBytes = 0, textBytes = 0;
  for (const auto& e : fs::directory_iterator(out + "/pdf")) pdfBytes += e.file_size();
  for (const auto& e : fs::directory_iterator(out + "/txt")) textBytes += e.file_size();
  EXPECT_EQ(tally.pdfBytes, pdfBytes);
  EXPECT_EQ(tally.textBytes, textBytes);
  EXPECT_EQ(tally.inputBytes, fs::file_size(File("Guide.pdf")));

  // Each page PDF is a document of exactly that one page.
  const char* firstWords[] = {"The harbour", "Second page", "\xE6\x97\xA5\xE6\x9C\xAC", ""};
  for (int n = 1; n <= 4; ++n) {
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
  EXPECT_EQ(ImportPdf(File("Guide.pdf"), out).pages, 1);
  EXPECT_EQ(ReadAll(out + "/txt/Guide-p0001.txt"), "Rewritten\n");
}

// Pages that share one resource dictionary get only what each one draws: an image shown on
// another page is not copied into this page's PDF.
TEST_F(BookImportTest, APagePdfCarriesOnlyTheResourcesItsPageUses) {
  constexpr int kImage = 20000;
  WritePdf(File("atlas.pdf"), {{"north"}, {"south"}, {"east"}, {"west"}}, {.imageBytes = kImage});
  const TImportTally tally = ImportPdf(File("atlas.pdf"), out);
  for (int n = 1; n <= 4; ++n) {
    const std::string pagePdf = out + "/pdf/" + PageFileName("atlas", n, "pdf");
    const uintmax_t size = fs::file_size(pagePdf);
    EXPECT_GT(size, uintmax_t(kImage)) << pagePdf;      // its own image
    EXPECT_LT(size, uintmax_t(kImage) * 3 / 2) << pagePdf;  // and none of the others
    QPDF page;
    page.processFile(pagePdf.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(page).getAllPages();
    ASSERT_EQ(pages.size(), 1u);
    const std::set<std::string> images = pages[0].getAttribute("/Resources", false).getKey("/XObject").getKeys();
    EXPECT_EQ(images, std::set<std::string>{"/Im" + std::to_string(n)}) << pagePdf;
  }
  // All page PDFs together are about the input's size, not four times it.
  EXPECT_LT(tally.pdfBytes, tally.inputBytes * 3 / 2);
}

TEST_F(BookImportTest, APdfWhosePermissionsForbidExtractionIsImportedAndFlagged) {
  WritePdf(File("sealed.pdf"), {{"sealed words"}}, {.forbidExtraction = true});
  const TImportTally tally = ImportPdf(File("sealed.pdf"), out);
  EXPECT_TRUE(tally.extractionForbidden);
  EXPECT_EQ(ReadAll(out + "/txt/sealed-p0001.txt"), "sealed words\n");
}

TEST_F(BookImportTest, RefusesWhatIsNotARegularReadablePdf) {
  WriteAll(File("notes.pdf"), "Just some text, no PDF at all.\n");
  WriteAll(File("broken.pdf"), "%PDF-1.4\n1 0 obj << /Type /Catalog >> garbage\n");
  WriteAll(File("empty.pdf"), "");
  WritePdf(File("locked.pdf"), {{"secret"}}, {.userPassword = "letmein"});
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

TEST_F(BookImportTest, AFailureWhileMovingIntoPlacePutsBackWhatWasThere) {
  WritePdf(File("guide.pdf"), {{"one"}, {"two"}, {"three"}});
  // The first page is in the book from an earlier import; a folder where the second page's
  // text belongs cannot be replaced by a file.
  fs::create_directories(out + "/pdf");
  fs::create_directories(out + "/txt");
  WriteAll(out + "/pdf/guide-p0001.pdf", "old page");
  WriteAll(out + "/txt/guide-p0001.txt", "old text\n");
  fs::create_directories(out + "/txt/guide-p0002.txt/keep");
  const std::string message = ImportError(File("guide.pdf"));
  EXPECT_NE(message.find("cannot move " + out + "/txt/guide-p0002.txt into place"), std::string::npos)
      << message;
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"pdf", "txt"}));
  EXPECT_EQ(Entries(out + "/pdf"), (std::vector<std::string>{"guide-p0001.pdf"}));
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"guide-p0001.txt", "guide-p0002.txt"}));
  EXPECT_EQ(ReadAll(out + "/pdf/guide-p0001.pdf"), "old page");
  EXPECT_EQ(ReadAll(out + "/txt/guide-p0001.txt"), "old text\n");
}

// A run of several documents: staged beside the book folder, written whole or not at all.
class BookImportRunTest : public BookImportTest {
 protected:
  void SetUp() override {
    BookImportTest::SetUp();
    WritePdf(File("good.pdf"), {{"alpha"}, {"beta"}});
    WritePdf(File("fine.pdf"), {{"gamma"}});
    WriteAll(File("bad.pdf"), "plain text\n");
  }
  TBookImportResult Run(const std::vector<std::string>& names, TOnFailure onFailure = TOnFailure::kWriteNothing) {
    std::vector<std::string> pdfs;
    for (const std::string& name : names) pdfs.push_back(File(name));
    return ImportBook(pdfs, out, onFailure);
  }
  // The folder beside the book holds the book and what the test made, no staging folder.
  void ExpectNoStaging() {
    for (const std::string& entry : Entries(folder))
      EXPECT_EQ(entry.find("dorvbook-import-staging"), std::string::npos) << entry;
  }
};

TEST_F(BookImportRunTest, ANewBookFolderAppearsOnlyWhenEveryDocumentImports) {
  TBookImportResult result = Run({"good.pdf", "bad.pdf", "fine.pdf"});
  EXPECT_FALSE(result.written);
  EXPECT_EQ(result.documents, 1);  // the run ends at the first failure
  EXPECT_EQ(result.failed, std::vector<std::string>{File("bad.pdf")});
  EXPECT_FALSE(fs::exists(out));
  ExpectNoStaging();

  result = Run({"good.pdf", "fine.pdf"});
  EXPECT_TRUE(result.written);
  EXPECT_EQ(result.documents, 2);
  EXPECT_EQ(result.total.pages, 3);
  EXPECT_EQ(Entries(out), (std::vector<std::string>{"pdf", "txt"}));
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"fine-p0001.txt", "good-p0001.txt", "good-p0002.txt"}));
  EXPECT_EQ(result.total.pdfBytes, fs::file_size(out + "/pdf/fine-p0001.pdf") +
                                       fs::file_size(out + "/pdf/good-p0001.pdf") +
                                       fs::file_size(out + "/pdf/good-p0002.pdf"));
  ExpectNoStaging();
}

TEST_F(BookImportRunTest, AnExistingBookFolderGetsTheRunMergedInOrNothing) {
  fs::create_directories(out + "/txt/sub");
  WriteAll(out + "/txt/good-p0001.txt", "old\n");
  WriteAll(out + "/txt/sub/other.txt", "kept\n");
  WriteAll(out + "/notes", "kept\n");

  EXPECT_FALSE(Run({"good.pdf", "bad.pdf"}).written);
  EXPECT_EQ(ReadAll(out + "/txt/good-p0001.txt"), "old\n");
  EXPECT_FALSE(fs::exists(out + "/pdf"));
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"good-p0001.txt", "sub"}));

  // With --keep-going the good documents are merged in and the bad one is named.
  const TBookImportResult result = Run({"bad.pdf", "good.pdf", "fine.pdf"}, TOnFailure::kKeepGoing);
  EXPECT_TRUE(result.written);
  EXPECT_EQ(result.documents, 2);
  EXPECT_EQ(result.failed, std::vector<std::string>{File("bad.pdf")});
  EXPECT_EQ(ReadAll(out + "/txt/good-p0001.txt"), "alpha\n");
  EXPECT_EQ(ReadAll(out + "/txt/sub/other.txt"), "kept\n");
  EXPECT_EQ(ReadAll(out + "/notes"), "kept\n");
  EXPECT_EQ(Entries(out + "/pdf"), (std::vector<std::string>{"fine-p0001.pdf", "good-p0001.pdf", "good-p0002.pdf"}));
  ExpectNoStaging();

  // Nothing imports: nothing is written, even with --keep-going.
  EXPECT_FALSE(Run({"bad.pdf"}, TOnFailure::kKeepGoing).written);
  ExpectNoStaging();

  // A failure while moving in puts the book back as it was.
  fs::remove(out + "/txt/fine-p0001.txt");
  fs::create_directories(out + "/txt/fine-p0001.txt/in-the-way");
  WriteAll(File("good.pdf"), ReadAll(File("fine.pdf")));  // now one page, "gamma"
  EXPECT_THROW(Run({"good.pdf", "fine.pdf"}), EBookImportError);
  EXPECT_EQ(ReadAll(out + "/txt/good-p0001.txt"), "alpha\n");
  EXPECT_EQ(ReadAll(out + "/txt/good-p0002.txt"), "beta\n");
  ExpectNoStaging();
}

TEST_F(BookImportRunTest, TheStagingFolderOfAKilledRunIsRemovedAndOneStillRunningIsNot) {
  const std::string killed = folder + "/.book.dorvbook-import-staging.999999";
  const std::string running = folder + "/.book.dorvbook-import-staging.999998";
  const std::string otherBook = folder + "/.other.dorvbook-import-staging.999997";
  for (const std::string& dir : {killed, running, otherBook}) fs::create_directories(dir + "/txt");
  WriteAll(killed + "/txt/half-p0001.txt", "half\n");
  const int lock = open(running.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  EXPECT_TRUE(Run({"fine.pdf"}).written);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(otherBook));
  EXPECT_EQ(Entries(out + "/txt"), std::vector<std::string>{"fine-p0001.txt"});
  close(lock);
}

TEST_F(BookImportRunTest, ABookFolderThatIsAFileIsRefused) {
  WriteAll(out, "a file\n");
  EXPECT_THROW(Run({"good.pdf"}), EBookImportError);
  EXPECT_EQ(ReadAll(out), "a file\n");
  ExpectNoStaging();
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

// The program itself: exit codes, messages, progress lines and the summary.
TEST_F(BookImportTest, CommandWritesAllOrNothingAndNamesWhatFailed) {
  const std::string tool = std::string(DORV_BINARY_DIR) + "/dorvbook-import";
  WritePdf(File("good.pdf"), {{"alpha"}, {"beta \\311"}});
  WritePdf(File("sealed.pdf"), {{"gamma"}}, {.forbidExtraction = true});
  WriteAll(File("bad.pdf"), "plain text\n");
  auto run = [&](const std::string& args) {
    const std::string command = tool + " " + args + " >" + File("stdout") + " 2>" + File("stderr");
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string good = File("good.pdf"), sealed = File("sealed.pdf"), bad = File("bad.pdf");
  const std::string goodLines = good + ": 50% (1/2 pages)\n" + good + ": 100% (2/2 pages)\n";
  const std::string goodWarning =
      "dorvbook-import: warning: " + good +
      ": 1 character on 1 page cannot be held by the book (no Windows-1252 form) and became ?\n";
  const std::string sealedWarning =
      "dorvbook-import: warning: " + sealed +
      ": its permissions forbid extracting its text; the text is imported all the same\n";
  const std::string badError = "dorvbook-import: " + bad + ": is not a PDF file (no %PDF- header)\n";

  // Not a terminal: a progress line per tenth, no bar. The bad document ends the run.
  EXPECT_EQ(run(good + " " + bad + " " + sealed + " --out " + out), 1);
  EXPECT_EQ(ReadAll(File("stdout")), good + ": 2 pages\n");
  EXPECT_EQ(ReadAll(File("stderr")), goodLines + goodWarning + badError + "dorvbook-import: nothing written to " +
                                         out + " (--keep-going writes the documents that import)\n");
  EXPECT_FALSE(fs::exists(out));

  EXPECT_EQ(run(good + " " + bad + " " + sealed + " --keep-going --out " + out), 1);
  const std::string out1 = ReadAll(File("stdout"));
  EXPECT_EQ(out1.substr(0, out1.find('\n') + 1), good + ": 2 pages\n");
  EXPECT_NE(out1.find(out + ": 2 documents, 3 pages; "), std::string::npos) << out1;
  EXPECT_NE(out1.find(" of page PDFs and 19 bytes of texts from "), std::string::npos) << out1;
  EXPECT_EQ(ReadAll(File("stderr")), goodLines + goodWarning + badError + sealed + ": 100% (1/1 pages)\n" +
                                         sealedWarning + "dorvbook-import: not imported: " + bad + "\n");
  EXPECT_EQ(Entries(out + "/txt"), (std::vector<std::string>{"good-p0001.txt", "good-p0002.txt", "sealed-p0001.txt"}));

  // Two documents of one stem are refused before anything is written.
  fs::create_directory(File("other"));
  WritePdf(File("other/good.pdf"), {{"gamma"}});
  const std::string second = folder + "/second";
  EXPECT_EQ(run(good + " " + File("other/good.pdf") + " --out " + second), 1);
  EXPECT_NE(ReadAll(File("stderr")).find("rename one of them"), std::string::npos);
  EXPECT_FALSE(fs::exists(second));

  EXPECT_EQ(run(File("other/good.pdf") + " --out " + second), 0);
  EXPECT_EQ(Entries(second + "/pdf"), (std::vector<std::string>{"good-p0001.pdf"}));
  EXPECT_NE(run(good), 0);               // --out is required
  EXPECT_NE(run("--out " + second), 0);  // and at least one PDF
}

TEST(BookImportReport, ProgressIsABarOnATerminalAndATenthPerLineElsewhere) {
  std::ostringstream log;
  TProgressPrinter lines(log, false);
  for (int done = 0; done <= 25; ++done) lines.Page("big.pdf", done, 25);
  for (int done = 0; done <= 3; ++done) lines.Page("small.pdf", done, 3);
  lines.EndLine();
  EXPECT_EQ(log.str(),
            "big.pdf: 12% (3/25 pages)\nbig.pdf: 20% (5/25 pages)\nbig.pdf: 32% (8/25 pages)\n"
            "big.pdf: 40% (10/25 pages)\nbig.pdf: 52% (13/25 pages)\nbig.pdf: 60% (15/25 pages)\n"
            "big.pdf: 72% (18/25 pages)\nbig.pdf: 80% (20/25 pages)\nbig.pdf: 92% (23/25 pages)\n"
            "big.pdf: 100% (25/25 pages)\n"
            "small.pdf: 33% (1/3 pages)\nsmall.pdf: 66% (2/3 pages)\nsmall.pdf: 100% (3/3 pages)\n");

  std::ostringstream screen;
  TProgressPrinter bar(screen, true);
  bar.Page("a.pdf", 0, 3);
  bar.Page("a.pdf", 3, 3);
  bar.Page("b.pdf", 1, 2);  // another document starts on a line of its own
  bar.EndLine();
  bar.EndLine();  // once only
  EXPECT_EQ(screen.str(), "\r[..............................] 0/3 a.pdf\r[##############################] 3/3 a.pdf\n"
                          "\r[###############...............] 1/2 b.pdf\n");
}

TEST(BookImportReport, SizesAndTheSummary) {
  struct {
    uintmax_t bytes;
    const char* text;
  } sizes[] = {{0, "0 bytes"},        {1, "1 byte"},         {999, "999 bytes"},     {1000, "1.00 KB"},
               {64867, "64.9 KB"},    {435599, "436 KB"},    {999960, "1.00 MB"},    {2537540, "2.54 MB"},
               {21911589, "21.9 MB"}, {1281892, "1.28 MB"},  {3000000000, "3.00 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;

  TBookImportResult result;
  result.documents = 1;
  result.total.pages = 30;
  result.total.inputBytes = 435599;
  result.total.pdfBytes = 2537540;
  result.total.textBytes = 64867;
  EXPECT_EQ(RunSummary("book", result),
            "book: 1 document, 30 pages; 2.54 MB of page PDFs and 64.9 KB of texts from 436 KB of PDF "
            "(6.0 times its size)\n");
}

}  // namespace
}  // namespace dorv::tools
