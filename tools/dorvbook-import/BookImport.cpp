#include "tools/dorvbook-import/BookImport.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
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
// empty lines at the end and the form feed after a page are dropped. `lost` gets the characters
// that have no Windows-1252 form and became '?'.
std::string PageText(const poppler::page& page, int64_t& lost) {
  const poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  const std::string_view source(utf8.data(), utf8.size());
  const std::string text = TAnsiCodePage::FromUtf8(source);
  // Each lost character is one substitute in either conversion, so the conversions differ
  // exactly where characters were lost (a '?' of the text itself is the same in both).
  const std::string marked = TAnsiCodePage::FromUtf8(source, '\x1A');
  lost = 0;
  for (size_t i = 0; i < text.size() && i < marked.size(); ++i) lost += text[i] != marked[i];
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
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      endLine();
    } else if (c == '\n') {
      endLine();
    } else if (c != '\f') {
      line += c;
    }
  }
  if (!line.empty()) endLine();
  while (out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') out.pop_back();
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

uintmax_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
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

// Moves staged files into the book's folders. Each file it replaces is kept first, as a hard
// link (a copy where links fail) in `keepDir`, so that Undo puts back exactly what was there;
// the rename itself replaces the old file at once, so a reader never finds the name missing.
class TPlacement {
 public:
  explicit TPlacement(fs::path keepDir) : keepDir_(std::move(keepDir)) {}
  TPlacement(const TPlacement&) = delete;
  TPlacement& operator=(const TPlacement&) = delete;

  // Empty when `from` is now at `to`, else why not.
  std::string Move(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::path kept;
    const fs::file_status status = fs::symlink_status(to, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) return "a folder of that name is in the way";
      fs::create_directories(keepDir_, ec);
      kept = keepDir_ / std::to_string(moved_.size());
      ec.clear();
      fs::create_hard_link(to, kept, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(to, kept, fs::copy_options::overwrite_existing, ec);
        if (ec) return "the file it replaces cannot be kept (" + ec.message() + ")";
      }
    }
    Rename(from, to, ec);
    if (ec) {
      std::error_code ignored;
      if (!kept.empty()) fs::remove(kept, ignored);
      return ec.message();
    }
    moved_.push_back({to, kept});
    return "";
  }

  // Puts back what the moves replaced and removes what they added, last first.
  void Undo() {
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
      std::error_code ec;
      if (it->kept.empty()) fs::remove(it->to, ec);
      else Rename(it->kept, it->to, ec);
    }
    moved_.clear();
  }

 private:
  // A rename that replaces `to` at once, also into a book folder that is a file system of its
  // own (copied beside `to` first, then renamed).
  static void Rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::rename(from, to, ec);
    if (ec != std::errc::cross_device_link) return;
    const fs::path copy = to.parent_path() / ("." + to.filename().string() + ".new");
    ec.clear();
    fs::copy_file(from, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(copy, to, ec);
    std::error_code ignored;
    if (ec) fs::remove(copy, ignored);
    else fs::remove(from, ignored);
  }

  struct TMoved {
    fs::path to;
    fs::path kept;  // empty: nothing was replaced
  };
  fs::path keepDir_;
  std::vector<TMoved> moved_;
};

void CreateFolder(const std::string& pdfPath, const fs::path& folder) {
  // An existing folder also makes create_directories answer false, so the error code is tested and
  // not the result.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) Fail(pdfPath, "cannot create the folder " + folder.string());
}

// The run's staging folder beside the book folder. It stays locked while the run lives, so a
// later run can tell a folder left by a killed run (unlocked) from one of a run still going.
class TRunStaging {
 public:
  TRunStaging(const fs::path& parent, const std::string& prefix) {
    std::error_code ec;
    // Another name when a run of the same pid in another pid namespace holds the first one.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const fs::path candidate =
          parent / (prefix + std::to_string(getpid()) + (attempt > 0 ? "-" + std::to_string(attempt) : ""));
      if (fs::create_directory(candidate, ec)) path_ = candidate;
      else if (ec)
        throw EBookImportError(candidate.string() + ": cannot create the staging folder (" + ec.message() + ")");
    }
    if (path_.empty()) throw EBookImportError(parent.string() + ": cannot create a staging folder in it");
    fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) flock(fd_, LOCK_EX | LOCK_NB);
    for (const char* sub : {"pdf", "txt"}) fs::create_directory(path_ / sub, ec);
  }
  ~TRunStaging() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    if (fd_ >= 0) close(fd_);
  }
  TRunStaging(const TRunStaging&) = delete;
  TRunStaging& operator=(const TRunStaging&) = delete;

  const fs::path& Path() const { return path_; }
  // The folder has become the book folder: nothing to remove.
  void Release() { path_.clear(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Removes the staging folders of runs into the same book folder that were killed: those whose
// lock can be taken.
void RemoveStaleStaging(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const int fd = open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) fs::remove_all(entry.path(), ec);
    close(fd);
  }
}

std::vector<std::string> SortedNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void TImportTally::Add(const TImportTally& other) {
  pages += other.pages;
  lostCharacters += other.lostCharacters;
  pagesWithLostCharacters += other.pagesWithLostCharacters;
  extractionForbidden = extractionForbidden || other.extractionForbidden;
  inputBytes += other.inputBytes;
  pdfBytes += other.pdfBytes;
  textBytes += other.textBytes;
}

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

TImportTally ImportPdf(const std::string& pdfPath, const std::string& outDir, const TPageProgress& progress) {
  CheckIsPdf(pdfPath);
  SilencePoppler();

  TImportTally tally;
  QPDF source;
  source.setSuppressWarnings(true);
  std::vector<QPDFPageObjectHelper> pages;
  try {
    source.processFile(pdfPath.c_str());
    QPDFPageDocumentHelper helper(source);
    helper.pushInheritedAttributesToPage();
    pages = helper.getAllPages();
    tally.extractionForbidden = source.isEncrypted() && !source.allowExtractAll();
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) Fail(pdfPath, "is protected by a password");
    Fail(pdfPath, std::string("is damaged or not a PDF file (") + e.what() + ")");
  } catch (const std::exception& e) {
    Fail(pdfPath, std::string("is damaged or not a PDF file (") + e.what() + ")");
  }
  std::unique_ptr<poppler::document> text(poppler::document::load_from_file(pdfPath));
  if (!text) Fail(pdfPath, "is damaged or not a PDF file (its text cannot be read)");
  if (text->is_locked()) Fail(pdfPath, "is protected by a password");
  if (text->pages() != int(pages.size()))
    Fail(pdfPath, "has " + std::to_string(pages.size()) + " pages by its page tree but " +
                      std::to_string(text->pages()) + " by its text");
  tally.inputBytes = SizeOf(pdfPath);

  const fs::path out(outDir);
  CreateFolder(pdfPath, out / "pdf");
  CreateFolder(pdfPath, out / "txt");
  const std::string stem = PageStem(pdfPath);
  TStagingFolder staging(pdfPath, out, stem);

  const int total = int(pages.size());
  if (progress) progress(0, total);
  for (int i = 0; i < total; ++i) {
    const fs::path pagePdf = staging.Path() / "pdf" / PageFileName(stem, i + 1, "pdf");
    try {
      // Pages often share one resource dictionary with every font and image of the document;
      // this page keeps (in a copy of its own) only what its contents use, or its PDF would
      // carry all of them.
      pages[size_t(i)].removeUnreferencedResources();
      QPDF single;
      single.emptyPDF();
      QPDFPageDocumentHelper(single).addPage(pages[size_t(i)], false);
      QPDFWriter writer(single, pagePdf.c_str());
      writer.setDeterministicID(true);
      writer.setObjectStreamMode(qpdf_o_generate);
      writer.write();
    } catch (const EBookImportError&) {
      throw;
    } catch (const std::exception& e) {
      Fail(pdfPath, "page " + std::to_string(i + 1) + " cannot be written (" + e.what() + ")");
    }
    std::unique_ptr<poppler::page> page(text->create_page(i));
    if (!page) Fail(pdfPath, "the text of page " + std::to_string(i + 1) + " cannot be read");
    int64_t lost = 0;
    const std::string pageText = PageText(*page, lost);
    WriteFile(pdfPath, staging.Path() / "txt" / PageFileName(stem, i + 1, "txt"), pageText);
    tally.pages = i + 1;
    tally.lostCharacters += lost;
    tally.pagesWithLostCharacters += lost > 0;
    tally.pdfBytes += SizeOf(pagePdf);
    tally.textBytes += pageText.size();
    if (progress) progress(i + 1, total);
  }

  // Every page is written: move them into the book, texts last so that a text never names a
  // PDF that is not there yet.
  TPlacement placement(staging.Path() / "replaced");
  for (const char* kind : {"pdf", "txt"}) {
    for (int number = 1; number <= total; ++number) {
      const std::string name = PageFileName(stem, number, kind);
      const fs::path to = out / kind / name;
      const std::string why = placement.Move(staging.Path() / kind / name, to);
      if (!why.empty()) {
        placement.Undo();
        Fail(pdfPath, "cannot move " + to.string() + " into place (" + why + ")");
      }
    }
  }
  return tally;
}

TBookImportResult ImportBook(const std::vector<std::string>& pdfs, const std::string& outDir, TOnFailure onFailure,
                             const TBookImportEvents& events) {
  const bool keepGoing = onFailure == TOnFailure::kKeepGoing;
  fs::path out = fs::absolute(fs::path(outDir)).lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  std::error_code ec;
  // A book folder given by a link is staged beside the folder it leads to, on its file system.
  if (fs::is_symlink(out, ec)) out = fs::canonical(out, ec);
  if (out.filename().empty() || out == out.root_path())
    throw EBookImportError(outDir + ": cannot be a book folder");
  const fs::file_status status = fs::status(out, ec);
  if (fs::exists(status) && !fs::is_directory(status)) throw EBookImportError(outDir + ": is not a folder");

  // Folders above the book folder that this run creates, removed again when nothing is written.
  const fs::path parent = out.parent_path();
  fs::path firstCreated;
  for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    firstCreated = p;
    if (p == p.root_path()) break;
  }
  fs::create_directories(parent, ec);
  if (!fs::is_directory(parent, ec))
    throw EBookImportError(outDir + ": cannot create the folder " + parent.string());
  auto removeCreatedParents = [&] {
    if (firstCreated.empty()) return;
    std::error_code ignored;
    for (fs::path p = parent;; p = p.parent_path()) {
      fs::remove(p, ignored);  // only while empty
      if (p == firstCreated || p == p.root_path()) break;
    }
  };

  const std::string prefix = "." + out.filename().string() + ".dorvbook-import-staging.";
  RemoveStaleStaging(parent, prefix);
  std::unique_ptr<TRunStaging> staging;
  try {
    staging = std::make_unique<TRunStaging>(parent, prefix);
  } catch (...) {
    removeCreatedParents();
    throw;
  }

  TBookImportResult result;
  for (const std::string& pdf : pdfs) {
    try {
      TPageProgress progress;
      if (events.progress) progress = [&](int done, int total) { events.progress(pdf, done, total); };
      const TImportTally tally = ImportPdf(pdf, staging->Path().string(), progress);
      result.total.Add(tally);
      ++result.documents;
      if (events.imported) events.imported(pdf, tally);
    } catch (const EBookImportError& e) {
      result.failed.push_back(pdf);
      if (events.failed) events.failed(pdf, e.what());
      if (!keepGoing) break;
    }
  }
  if (result.documents == 0 || (!keepGoing && !result.failed.empty())) {
    staging.reset();
    removeCreatedParents();
    return result;
  }

  // A new book folder is the staging folder renamed: all of it appears at once.
  if (!fs::exists(out, ec)) {
    fs::rename(staging->Path(), out, ec);
    if (!ec) {
      staging->Release();
      result.written = true;
      return result;
    }
  }
  // An existing one gets the staged files moved in, texts last; others of its files stay.
  TPlacement placement(staging->Path() / "replaced");
  std::vector<fs::path> createdKinds;
  for (const char* kind : {"pdf", "txt"}) {
    if (fs::create_directory(out / kind, ec)) createdKinds.push_back(out / kind);
    for (const std::string& name : SortedNames(staging->Path() / kind)) {
      const fs::path to = out / kind / name;
      const std::string why = placement.Move(staging->Path() / kind / name, to);
      if (!why.empty()) {
        placement.Undo();
        for (const fs::path& folder : createdKinds) fs::remove(folder, ec);
        throw EBookImportError(outDir + ": cannot move " + to.string() + " into place (" + why +
                               "); nothing was written");
      }
    }
  }
  result.written = true;
  return result;
}

}  // namespace dorv::tools
