/*
 * Splits a PDF into one-page PDFs and matching text files, using two libraries on the same
 * document: qpdf copies the pages, poppler reads their text. ImportPdf opens the document in both
 * and refuses it unless they agree on the page count, because page i of one is paired with page i
 * of the other. Both files of a page are written to a TStagingFolder first, and renames into pdf
 * and txt start only after the last page. Failures found on the way go through Fail, which raises
 * EBookImportError.
 */
#include "tools/dorvbook-import/BookImport.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/locale/AnsiCodePage.h"

namespace dorv::tools {
namespace fs = std::filesystem;

namespace {

// The book table keeps 100 characters of a PDF name; "-pNNNN.pdf" takes 10 of them.
constexpr size_t kMaxStemLength = 90;
// PDF readers accept a header anywhere in the first kilobyte.
constexpr size_t kHeaderWindow = 1024;

// Callers rely on this not returning: after a null check that ends in Fail, the next line uses the
// pointer.
[[noreturn]] void Fail(const std::string& pdfPath, const std::string& why) {
  throw EBookImportError(pdfPath + ": " + why);
}

// The ranges are spelled out so that the locale has no say. Bytes above 127 match none of them, so
// a two-byte UTF-8 letter counts as two characters to replace.
bool IsStemChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view(" -_.,()+").find(c) != std::string_view::npos;
}

// Readable, a regular file, and with a PDF header where readers look for one.
void CheckIsPdf(const std::string& pdfPath) {
  std::error_code ec;
  // Tested before opening, because on Linux a folder can be opened for reading and would then be
  // reported as lacking a header.
  if (fs::is_directory(pdfPath, ec)) Fail(pdfPath, "is a folder, not a PDF file");
  std::ifstream in(pdfPath, std::ios::binary);
  if (!in) {
    // errno is taken before any other call can change it.
    std::error_code why(errno, std::generic_category());
    Fail(pdfPath, "cannot be read (" + why.message() + ")");
  }
  std::string head(kHeaderWindow, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  // A file shorter than the window ends the read early. Cutting to the count actually read leaves
  // only bytes of the file to search.
  head.resize(size_t(in.gcount()));
  if (head.find("%PDF-") == std::string::npos) Fail(pdfPath, "is not a PDF file (no %PDF- header)");
}

// The error function is one setting for the whole process, so it is set once even when several
// threads import at the same time.
void SilencePoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// The page text as lines of Windows-1252 text, each ending in a line feed; blanks at line ends,
// empty lines at the end and the form feed after a page are dropped.
std::string PageText(const poppler::page& page) {
  // An empty rectangle asks for the whole page. The byte array has no terminating zero, so its
  // size is passed along with it.
  const poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  const std::string text = TAnsiCodePage::FromUtf8(std::string_view(utf8.data(), utf8.size()));
  std::string out;
  std::string line;
  auto endLine = [&] {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line;
    out += '\n';
    line.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      // CR LF is one line end. Without this skip the LF would add an empty line after every such
      // line.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endLine();
    } else if (c == '\n') {
      endLine();
    } else if (c != '\f') {
      line += c;
    }
  }
  // The last line may lack a line feed; it still gets one here.
  if (!line.empty()) endLine();
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
  // The loop above keeps one line feed, so a page of blank lines only arrives here as a single one
  // and becomes an empty text, while "a\n\n\n" stays "a\n".
  if (out == "\n") out.clear();
  return out;
}

void WriteFile(const std::string& pdfPath, const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // Closing flushes the buffer, so a disk that fills up at the last moment is seen by the test
  // below.
  out.close();
  if (!out) Fail(pdfPath, "cannot write " + path.string());
}

// A folder of its own inside the book folder for one document's pages until all are written;
// removed with whatever it still holds. Its name begins with a point, so a server that loads
// the book meanwhile skips it.
class TStagingFolder {
 public:
  // The process id keeps apart several running imports, the shared counter the threads of one. If
  // the name exists already, create_directory answers false without an error and the next number
  // is tried; a real error ends the search at once.
  TStagingFolder(const std::string& pdfPath, const fs::path& outDir, const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      fs::path candidate =
          outDir / (".import-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + stem);
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) path_ = candidate;
      else if (ec) Fail(pdfPath, "cannot create a folder in " + outDir.string() + " (" + ec.message() + ")");
    }
    if (path_.empty()) Fail(pdfPath, "cannot create a staging folder in " + outDir.string());
    for (const char* sub : {"pdf", "txt"}) {
      std::error_code ec;
      fs::create_directory(path_ / sub, ec);
      if (ec) Fail(pdfPath, "cannot create a folder in " + path_.string() + " (" + ec.message() + ")");
    }
  }
  // This also runs while an exception unwinds, so file system errors go into ec instead of being
  // thrown. After a full import only the two emptied subfolders are left to remove.
  ~TStagingFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  TStagingFolder(const TStagingFolder&) = delete;
  TStagingFolder& operator=(const TStagingFolder&) = delete;

  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

void CreateFolder(const std::string& pdfPath, const fs::path& folder) {
  // An existing folder also makes create_directories answer false, so the error code is tested and
  // not the result.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) Fail(pdfPath, "cannot create the folder " + folder.string());
}

}  // namespace

// Replacing comes before shortening, so the cut falls between one-byte characters. "Guide..v2.pdf"
// gives "Guide.v2".
std::string PageStem(std::string_view pdfPath) {
  std::string stem = fs::path(pdfPath).stem().string();
  std::string out;
  for (char c : stem) {
    if (!IsStemChar(c)) c = '_';
    if (c == '.' && !out.empty() && out.back() == '.') continue;
    out += c;
  }
  if (out.size() > kMaxStemLength) out.resize(kMaxStemLength);
  // A path such as ".." shrinks to a single dot, and one ending in a slash has no stem; both get a
  // plain name instead.
  if (out.empty() || out == ".") out = "page";
  return out;
}

// Zero padding makes names sort in page order up to 9999: page 12 of "guide" is "guide-p0012.pdf".
std::string PageFileName(std::string_view stem, int page, std::string_view extension) {
  char number[16];
  std::snprintf(number, sizeof number, "%04d", page);
  return std::string(stem) + "-p" + number + "." + std::string(extension);
}

int ImportPdf(const std::string& pdfPath, const std::string& outDir, const TPageProgress& progress) {
  CheckIsPdf(pdfPath);
  SilencePoppler();

  // Must outlive the page loop: the page handles point into it, and stream data is still read from
  // it when a single page is written.
  QPDF source;
  source.setSuppressWarnings(true);
  std::vector<QPDFPageObjectHelper> pages;
  try {
    source.processFile(pdfPath.c_str());
    pages = QPDFPageDocumentHelper(source).getAllPages();
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) Fail(pdfPath, "is protected by a password");
    Fail(pdfPath, std::string("is damaged or not a PDF file (") + e.what() + ")");
  } catch (const std::exception& e) {
    Fail(pdfPath, std::string("is damaged or not a PDF file (") + e.what() + ")");
  }
  std::unique_ptr<poppler::document> text(poppler::document::load_from_file(pdfPath));
  if (!text) Fail(pdfPath, "is damaged or not a PDF file (its text cannot be read)");
  if (text->is_locked()) Fail(pdfPath, "is protected by a password");
  // With different counts a text could land beside the wrong page. No folder has been created up
  // to here, so a refused document leaves the output folder untouched.
  if (text->pages() != int(pages.size()))
    Fail(pdfPath, "has " + std::to_string(pages.size()) + " pages by its page tree but " +
                      std::to_string(text->pages()) + " by its text");

  const fs::path out(outDir);
  CreateFolder(pdfPath, out / "pdf");
  CreateFolder(pdfPath, out / "txt");
  const std::string stem = PageStem(pdfPath);
  // Lies inside the output folder because a rename cannot cross file systems. Leaving this
  // function by an exception removes the pages written so far.
  TStagingFolder staging(pdfPath, out, stem);

  const int total = int(pages.size());
  std::vector<int> written;
  for (int i = 0; i < total; ++i) {
    try {
      QPDF single;
      single.emptyPDF();
      // The page is copied with the objects it needs; false appends it after the existing pages,
      // of which there are none.
      QPDFPageDocumentHelper(single).addPage(pages[size_t(i)], false);
      const std::string target = (staging.Path() / "pdf" / PageFileName(stem, i + 1, "pdf")).string();
      QPDFWriter writer(single, target.c_str());
      // The file identifier is computed from the content rather than from the time, so it does not
      // change with each run.
      writer.setDeterministicID(true);
      writer.setObjectStreamMode(qpdf_o_generate);
      writer.write();
    } catch (const EBookImportError&) {
      throw;
    } catch (const std::exception& e) {
      Fail(pdfPath, "page " + std::to_string(i + 1) + " cannot be written (" + e.what() + ")");
    }
    // Poppler counts pages from 0, the file names from 1.
    std::unique_ptr<poppler::page> page(text->create_page(i));
    if (!page) Fail(pdfPath, "the text of page " + std::to_string(i + 1) + " cannot be read");
    WriteFile(pdfPath, staging.Path() / "txt" / PageFileName(stem, i + 1, "txt"), PageText(*page));
    written.push_back(i + 1);
    if (progress) progress(i + 1, total);
  }

  // Every page is written: move them into the book, texts last so that a text never names a
  // PDF that is not there yet.
  std::vector<fs::path> moved;
  for (const char* kind : {"pdf", "txt"}) {
    for (int number : written) {
      const std::string name = PageFileName(stem, number, kind);
      const fs::path to = out / kind / name;
      std::error_code ec;
      // An existing file of the same name is replaced by the rename.
      fs::rename(staging.Path() / kind / name, to, ec);
      if (ec) {
        // Saved first, because the removals on the next line reuse ec.
        const std::string why = ec.message();
        for (const fs::path& done : moved) fs::remove(done, ec);
        Fail(pdfPath, "cannot move " + to.string() + " into place (" + why + ")");
      }
      moved.push_back(to);
    }
  }
  return total;
}

}  // namespace dorv::tools
