#include "app/UserSessionUnit.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "app/BookExactIndex.h"
#include "app/BookText.h"
#include "components/DorvDatabase.h"
#include "components/DorvSession.h"
#include "components/DorvTable.h"
#include "engine/expr/TextMatch.h"
#include "engine/storage/DataTable.h"
#include "platform/dataset/ClientDataSet.h"
#include "platform/locale/AnsiCodePage.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsFindFile.h"

namespace dorv {

namespace {

constexpr const char* kMemoryDatabase = "Memory";
constexpr const char* kStoredSessionName = "DorvSession1_2";
constexpr const char* kBookFolder = "files/book/txt";
constexpr const char* kBookPattern = "*.txt";

const char* const kStopWords[] = {"A",  "AN",   "AND",  "BE",   "FOR",  "HOW",   "IN",  "IS",
                                  "IT", "OF",   "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// Name order of a folder's entries: a-z compare as A-Z, ties by the bytes themselves.
bool NameBefore(const std::string& a, const std::string& b) {
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 128 up come after the ASCII letters whether or not char
    // is signed.
    const int x = upper(static_cast<unsigned char>(a[i]));
    const int y = upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // A name that begins another comes first: page before page1. Only names that differ in case
  // alone reach the byte comparison, where Page comes before page because P is 80 and p is 112.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The entries of the native `folder`, listed once, in name order.
std::vector<os::TOsListedEntry> ListSorted(const std::string& folder) {
  std::vector<os::TOsListedEntry> found;
  if (!os::ListNativeFolder(folder, found)) found.clear();
  std::sort(found.begin(), found.end(),
            [](const os::TOsListedEntry& a, const os::TOsListedEntry& b) {
              return NameBefore(a.name, b.name);
            });
  return found;
}

// Names a page file that is left out of the book in the server's log (standard error), once
// per file and reason, however many sessions meet it. Control bytes and `\` of the name are
// written as \xNN, so a name cannot forge a line of the log.
void LogLeftOut(const std::string& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> logged;  // guarded by mutex
  std::lock_guard<std::mutex> guard(mutex);
  if (!logged.emplace(path, reason).second) return;
  std::string line = "DorvBook: page file left out of the book: ";
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line.push_back(c);
    }
  }
  line += " (" + reason + ")\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The book folder being walked: its real name, which every followed link must stay inside,
// and the folders entered so far (device, inode).
struct TBookWalk {
  std::string Root;
  std::set<std::pair<uint64_t, uint64_t>> Entered;

  bool Inside(const std::string& real) const {
    if (Root == "/") return true;
    return real.size() >= Root.size() && real.compare(0, Root.size(), Root) == 0 &&
           (real.size() == Root.size() || real[Root.size()] == '/');
  }
};

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The matching files of `folder` (every kind but folders: hidden, read-only and the rest), then
// the files of each subfolder whose name does not begin with a point, depth first; both in name
// order, from one listing of the folder.
void CollectFolder(std::vector<TBookPageFile>& list, TBookWalk& walk, const std::string& folder,
                   const std::string& pattern) {
  const std::vector<os::TOsListedEntry> entries = ListSorted(folder);
  for (const os::TOsListedEntry& entry : entries) {
    if (entry.directory || !os::TOsFindFile::Matches(pattern, entry.name)) continue;
    const std::string path = Join(folder, entry.name);
    std::string read = path;
    if (entry.symbolicLink) {
      read = os::RealNativePath(path);
      if (read.empty()) {
        LogLeftOut(path, "a link to nothing");
        continue;
      }
      if (!walk.Inside(read)) {
        LogLeftOut(path, "a link out of the book folder");
        continue;
      }
    }
    // FIFOs, sockets and devices are never opened: opening a FIFO waits for a writer.
    if (!entry.regularFile) {
      LogLeftOut(path, "not a regular file");
      continue;
    }
    list.push_back({entry.name, read});
  }
  std::vector<std::string> folders;
  for (const os::TOsListedEntry& entry : entries) {
    if (!entry.directory || entry.name.empty() || entry.name[0] == '.') continue;
    const std::string path = Join(folder, entry.name);
    if (entry.symbolicLink && !walk.Inside(os::RealNativePath(path))) {
      LogLeftOut(path, "a link out of the book folder");
      continue;
    }
    if (!walk.Entered.emplace(entry.device, entry.inode).second) {
      LogLeftOut(path, "a folder already in the book");
      continue;
    }
    folders.push_back(path);
  }
  for (const std::string& sub : folders) CollectFolder(list, walk, sub, pattern);
}

}  // namespace

TWebUserSession::TWebUserSession() : TComponent(nullptr) {
  // The stored form: components are made and set while the module loads, then Loaded opens the
  // engine session and gives its automatic name to the other components.
  BeginLoad();
  // A constructor that throws does not run its own destructor, so the BeginLoad above is matched
  // here on both ways out.
  try {
    // Each component gets this module as its owner, so none is deleted singly; DestroyComponents
    // in the destructor frees them.
    _pdftxt = new TClientDataSet(this);
    _pdftxt->SetName("_pdftxt");
    _pdftxt->FieldDefs().Add("id", ftAutoInc);
    _pdftxt->FieldDefs().Add("pdfname", ftString, 50);
    _pdftxt->FieldDefs().Add("text", ftMemo);
    _pdftxt->SetActive(true);

    qry = new TDorvQuery(this);
    qry->SetName("qry");
    qry->SetDatabaseName(kMemoryDatabase);
    qry->SetSessionName(kStoredSessionName);
    qry->SetEngineVersion("3.30");
    qry->MaxRowCount = -1;
    qry->AutoDisplayLabels = false;
    qry->CopyOnAppend = false;

    DorvSession1 = new TDorvSession(this);
    DorvSession1->SetName("DorvSession1");
    DorvSession1->SetEngineVersion("3.30");
    DorvSession1->SetAutoSessionName(true);
    DorvSession1->SetLockRetryCount(15);
    DorvSession1->SetLockWaitTime(100);
    DorvSession1->SetLockProtocol(TLockProtocol::lpPessimistic);
    DorvSession1->SetProgressSteps(20);
    DorvSession1->SetSessionType(TSessionType::stLocal);
    DorvSession1->SetRemoteType(TRemoteType::rtLAN);
    DorvSession1->SetRemoteAddress("127.0.0.1");
    DorvSession1->SetRemotePort(12005);
    DorvSession1->SetRemoteTrace(false);
    // The table and database components do not exist yet at this point; the session opens once
    // loading has ended, when all of them have been made.
    DorvSession1->SetActive(true);

    DorvTable1 = new TDorvTable(this);
    DorvTable1->SetName("DorvTable1");
    DorvTable1->SetSessionName(kStoredSessionName);
    DorvTable1->SetEngineVersion("3.30");
    DorvTable1->AutoDisplayLabels = false;
    DorvTable1->CopyOnAppend = false;

    DorvDatabase1 = new TDorvDatabase(this);
    DorvDatabase1->SetName("DorvDatabase1");
    DorvDatabase1->SetDatabaseName(kMemoryDatabase);
    DorvDatabase1->SetSessionName(kStoredSessionName);
  } catch (...) {
    EndLoad();
    throw;
  }
  EndLoad();
}

TWebUserSession::~TWebUserSession() {
  // The book table goes first, because it works through DorvSession1's session, which
  // DestroyComponents takes away. Nothing may leave a destructor as an exception, so a failed
  // delete ends here.
  try {
    FreeBookTable();
  } catch (...) {
    // The session is going; a table that cannot be deleted stays until the engine stops.
  }
  DestroyComponents();
}

void TWebUserSession::FreeBookTable() {
  if (BookTable == nullptr) return;
  // The local pointer frees the component even when Close or DeleteTable throws. BookTable is
  // cleared before either runs, so a later call cannot free the same component again.
  std::unique_ptr<TDorvTable> table(BookTable);
  BookTable = nullptr;
  table->Close();
  if (ownsBookTable_) {
    ownsBookTable_ = false;
    // Deleted only after it is closed, and only when this object created it: a shared table opened
    // by a session is merely closed.
    table->DeleteTable();
  }
}

void TWebUserSession::LoadBook(const std::string& sessionId) {
  BookTableName = sessionId;
  CreateBookTable(sessionId);
  BookTable->SetActive(true);
  const std::vector<TBookPageFile> files = BookFiles();
  PageCount = 0;
  TField& pdfname = BookTable->FieldByName("pdfname");
  TField& text = BookTable->FieldByName("text");
  TField& id = BookTable->FieldByName("id");
  std::unique_ptr<TBookExactIndex> index;
  if (BuildsExactIndex && SearchMode == TBookSearchMode::Exact) {
    index = std::make_unique<TBookExactIndex>();
  }
  ExactIndex.reset();
  std::string pageText;
  std::shared_ptr<TReaderBook> readerBook;
  if (SearchMode == TBookSearchMode::Reader) readerBook = std::make_shared<TReaderBook>();
  ReaderBook.reset();
  for (const TBookPageFile& file : files) {
    // A page that cannot be read is left out; the session starts with the others.
    if (!ReadPageText(file.Path, pageText)) continue;
    // A UTF-8 book's names are shown, and requested, in Windows-1252 like its texts.
    const std::string name =
        Encoding == TBookEncoding::Utf8 ? TAnsiCodePage::FromUtf8(file.Name) : file.Name;
    std::string stored = JoinLinesCrLf(pageText);
    BookTable->Append();
    pdfname.SetAsString(PdfNameForFile(name));
    text.SetAsString(stored);
    BookTable->Post();
    ++PageCount;
    if (index) index->AddPage(id.AsInteger(), stored);
    if (readerBook) readerBook->AddPage(PdfNameForFile(name), std::move(stored));
  }
  if (index) {
    index->Finish();
    ExactIndex = std::move(index);
  }
  if (readerBook) {
    readerBook->Finish();
    ReaderBook = std::move(readerBook);
  }
}

std::vector<TBookPageFile> TWebUserSession::BookFiles() {
  std::vector<TBookPageFile> files;
  std::string folder = AppPath;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  CollectFiles(files, folder + kBookFolder, kBookPattern);
  return files;
}

TDorvTable* TWebUserSession::CreateBookTable(const std::string& tableName) {
  FreeBookTable();
  // Made without an owner, so DestroyComponents does not reach it and FreeBookTable has to free
  // it.
  BookTable = new TDorvTable(nullptr);
  BookTable->SetDatabaseName(kMemoryDatabase);
  BookTable->SetTableName(tableName);
  // Asks the session for its current name, because that name is given automatically when the
  // module has loaded.
  BookTable->SetSessionName(DorvSession1->SessionName());
  BookTable->SetExclusive(true);

  BookTable->FieldDefs().Clear();
  BookTable->FieldDefs().Add("id", ftAutoInc, 0, false);
  // The size has to stay equal to kPdfNameSize, to which PdfNameForFile cuts the names.
  BookTable->FieldDefs().Add("pdfname", ftString, 100, false);
  BookTable->FieldDefs().Add("text", ftMemo, 0, false);
  BookTable->IndexDefs().Clear();
  BookTable->IndexDefs().Add("", "id", {ixPrimary, ixUnique});

  // A table that already exists is neither altered nor marked as owned, so this object will not
  // delete it.
  if (!BookTable->Exists()) {
    BookTable->CreateTable();
    // Marked before the restructure, so that the table is still deleted later if AlterTable
    // throws.
    ownsBookTable_ = true;

    TRestructureFieldDefs& fields = BookTable->RestructureFieldDefs();
    fields.Clear();
    fields.Add(1, "id", ftAutoInc, 0, false, "", "", "", "", 0);
    fields.Add(2, "pdfname", ftString, 100, false, "", "", "", "", 0);
    fields.Add(3, "text", ftMemo, 0, false, "", "", "", "", 0);
    TRestructureIndexDefs& indexes = BookTable->RestructureIndexDefs();
    indexes.Clear();
    indexes.Add("", "id", {ixPrimary, ixUnique}, 0);

    // AlterTable gets a pointer to this list, so it has to live until the call returns.
    const std::vector<std::string> stopWords(std::begin(kStopWords), std::end(kStopWords));
    BookTable->AlterTable(/*languageId=*/0, /*sortId=*/0, /*userMajorVersion=*/1,
                          /*userMinorVersion=*/0, /*encrypted=*/false, /*password=*/"",
                          /*description=*/"", /*blobBlockSize=*/64, /*lastAutoIncValue=*/-1,
                          /*textIndexFields=*/"", &stopWords, BookSpaceChars(),
                          BookIncludeChars(), /*noBackup=*/true);
  }
  return BookTable;
}

void TWebUserSession::CollectFiles(std::vector<TBookPageFile>& list, const std::string& folder,
                                   const std::string& pattern) {
  // A folder that does not exist or cannot be searched contributes nothing.
  TBookWalk walk;
  walk.Root = os::RealNativePath(folder);
  uint64_t device = 0, inode = 0;
  if (walk.Root.empty() || !os::GetNativeFileIdentity(walk.Root, device, inode)) return;
  walk.Entered.emplace(device, inode);
  CollectFolder(list, walk, walk.Root, pattern);
}

bool TWebUserSession::ReadPageText(const std::string& path, std::string& text) const {
  std::string why;
  if (!os::ReadRegularFile(path, text, why)) {
    LogLeftOut(path, why);
    return false;
  }
  if (Encoding == TBookEncoding::Utf8) {
    // A byte-order mark is not text.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    text = TAnsiCodePage::FromUtf8(text);
  }
  return true;
}

std::string TWebUserSession::SearchBook(const std::string& searchString) {
  if (ReaderBook) {
    try {
      return ReaderBook->Search(searchString);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::vector<int32_t> candidates;
  if (ExactIndex && ExactIndex->Candidates(searchString, candidates)) {
    return SearchCandidates(searchString, candidates);
  }
  std::string answer = kNoMatchAnswer;
  try {
    const std::string key = ExcerptKey(searchString);
    // The filter change and the walk over the matches read the table in one bracket.
    TDorvDataSet::TReadScope reading(*BookTable);
    BookTable->SetFilter(BookFilterText(searchString));
    // On a filtered table the new filter text already moved to the first match.
    if (!BookTable->Filtered()) BookTable->SetFiltered(true);
    std::string list(kAnswerHead);
    bool found = false;
    TField& text = BookTable->FieldByName("text");
    TField& pdfname = BookTable->FieldByName("pdfname");
    while (!BookTable->Eof()) {
      found = true;
      AppendBookMatch(list, key, TBookMatch{pdfname.AsString(), text.AsString()});
      BookTable->Next();
    }
    list += kAnswerTail;
    if (found) answer = std::move(list);
  } catch (const std::exception& e) {
    answer = e.what();
  }
  return answer;
}

std::string TWebUserSession::SearchCandidates(const std::string& searchString,
                                              const std::vector<int32_t>& ids) {
  std::string answer = kNoMatchAnswer;
  try {
    const std::string key = ExcerptKey(searchString);
    TDorvDataSet::TReadScope reading(*BookTable);
    // The candidates are found by their ids among all records.
    if (BookTable->Filtered()) BookTable->SetFiltered(false);
    const TTextSearch matcher(ExactIndex->Settings(), 0, 0, searchString.data(), searchString.size());
    std::string list(kAnswerHead);
    bool found = false;
    TField& text = BookTable->FieldByName("text");
    TField& pdfname = BookTable->FieldByName("pdfname");
    for (int32_t id : ids) {
      if (!BookTable->FindKey({std::to_string(id)})) continue;
      std::string page = text.AsString();
      // A memo's text ends at its first NUL.
      const std::size_t length = std::min(page.size(), page.find('\0'));
      if (!matcher.Matches(page.data(), length)) continue;
      found = true;
      AppendBookMatch(list, key, TBookMatch{pdfname.AsString(), std::move(page)});
    }
    list += kAnswerTail;
    if (found) answer = std::move(list);
  } catch (const std::exception& e) {
    answer = e.what();
  }
  return answer;
}

void TWebUserSession::OpenSharedBook(const std::string& tableName) {
  // Freeing an earlier table also clears ownsBookTable_, and nothing here sets it again. The table
  // has to exist already, since this method does not create it.
  FreeBookTable();
  BookTableName = tableName;
  BookTable = new TDorvTable(nullptr);
  BookTable->SetDatabaseName(kMemoryDatabase);
  BookTable->SetTableName(tableName);
  BookTable->SetSessionName(DorvSession1->SessionName());
  BookTable->SetExclusive(false);
  BookTable->SetReadOnly(true);
  BookTable->SetActive(true);
}

void TWebUserSession::CloseBookTable() {
  // The component and the ownership mark stay, so a loader that has closed its table still deletes
  // it when it is freed.
  if (BookTable != nullptr) BookTable->Close();
}

void TWebUserSession::SealBookTable() {
  if (BookTable == nullptr) return;
  BookTable->Close();
  BookTable->SealInMemory();
}

std::uint64_t TWebUserSession::BookTableBytes() const {
  if (!ownsBookTable_ || BookTable == nullptr || BookTable->Cursor() == nullptr) return 0;
  TDataTable* table = BookTable->Cursor()->Table();
  if (table == nullptr) return 0;
  std::uint64_t bytes = 0;
  for (const TFileHandler* file : {static_cast<TFileHandler*>(&table->DataFile()),
                                   static_cast<TFileHandler*>(&table->IndexFile()),
                                   static_cast<TFileHandler*>(&table->BlobFile())}) {
    if (const TMemoryFile* memory = file->MemoryFile()) bytes += memory->Capacity();
  }
  return bytes;
}

}  // namespace dorv
