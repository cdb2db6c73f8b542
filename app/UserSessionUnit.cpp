#include "app/UserSessionUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/BookText.h"
#include "components/DorvDatabase.h"
#include "components/DorvSession.h"
#include "components/DorvTable.h"
#include "platform/dataset/ClientDataSet.h"
#include "platform/locale/AnsiCodePage.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsFindFile.h"

namespace dorv {

namespace {

constexpr const char* kMemoryDatabase = "Memory";
constexpr const char* kStoredSessionName = "DorvSession1_2";
constexpr const char* kBookFolder = "/files/book/txt";
constexpr const char* kBookPattern = "*.txt";
constexpr uint32_t kFilesMask = 47;    // every attribute but directory
constexpr uint32_t kFoldersMask = 63;  // every attribute

const char* const kStopWords[] = {"A",  "AN",   "AND",  "BE",   "FOR",  "HOW",   "IN",  "IS",
                                  "IT", "OF",   "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

// Name order of a folder's entries: a-z compare as A-Z, ties by the bytes themselves.
bool NameBefore(const std::string& a, const std::string& b) {
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int x = upper(static_cast<unsigned char>(a[i]));
    const int y = upper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// The names a search of `path` (folder + pattern) returns with `mask`, in name order.
std::vector<os::TOsFindData> FindSorted(const std::string& path, uint32_t mask) {
  std::vector<os::TOsFindData> found;
  os::TOsFindFile finder;
  os::TOsFindData data;
  for (bool more = finder.First(path, mask, data); more; more = finder.Next(data)) {
    found.push_back(data);
  }
  std::sort(found.begin(), found.end(), [](const os::TOsFindData& a, const os::TOsFindData& b) {
    return NameBefore(a.name, b.name);
  });
  return found;
}

}  // namespace

TWebUserSession::TWebUserSession() : TComponent(nullptr) {
  // The stored form: components are made and set while the module loads, then Loaded opens the
  // engine session and gives its automatic name to the other components.
  BeginLoad();
  try {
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
  try {
    FreeBookTable();
  } catch (...) {
    // The session is going; a table that cannot be deleted stays until the engine stops.
  }
  DestroyComponents();
}

void TWebUserSession::FreeBookTable() {
  if (BookTable == nullptr) return;
  std::unique_ptr<TDorvTable> table(BookTable);
  BookTable = nullptr;
  table->Close();
  if (ownsBookTable_) {
    ownsBookTable_ = false;
    table->DeleteTable();
  }
}

void TWebUserSession::LoadBook(const std::string& sessionId) {
  BookTableName = sessionId;
  CreateBookTable(sessionId);
  BookTable->SetActive(true);
  const std::vector<std::string> files = BookFiles();
  PageCount = files.size();
  TField& pdfname = BookTable->FieldByName("pdfname");
  TField& text = BookTable->FieldByName("text");
  for (const std::string& path : files) {
    BookTable->Append();
    pdfname.SetAsString(PdfNameForFile(FileNameOfPath(path)));
    text.SetAsString(JoinLinesCrLf(ReadPageText(path)));
    BookTable->Post();
  }
}

std::vector<std::string> TWebUserSession::BookFiles() {
  std::vector<std::string> files;
  CollectFiles(files, AppPath + kBookFolder, kBookPattern);
  return files;
}

TDorvTable* TWebUserSession::CreateBookTable(const std::string& tableName) {
  FreeBookTable();
  BookTable = new TDorvTable(nullptr);
  BookTable->SetDatabaseName(kMemoryDatabase);
  BookTable->SetTableName(tableName);
  BookTable->SetSessionName(DorvSession1->SessionName());
  BookTable->SetExclusive(true);

  BookTable->FieldDefs().Clear();
  BookTable->FieldDefs().Add("id", ftAutoInc, 0, false);
  BookTable->FieldDefs().Add("pdfname", ftString, 100, false);
  BookTable->FieldDefs().Add("text", ftMemo, 0, false);
  BookTable->IndexDefs().Clear();
  BookTable->IndexDefs().Add("", "id", {ixPrimary, ixUnique});

  if (!BookTable->Exists()) {
    BookTable->CreateTable();
    ownsBookTable_ = true;

    TRestructureFieldDefs& fields = BookTable->RestructureFieldDefs();
    fields.Clear();
    fields.Add(1, "id", ftAutoInc, 0, false, "", "", "", "", 0);
    fields.Add(2, "pdfname", ftString, 100, false, "", "", "", "", 0);
    fields.Add(3, "text", ftMemo, 0, false, "", "", "", "", 0);
    TRestructureIndexDefs& indexes = BookTable->RestructureIndexDefs();
    indexes.Clear();
    indexes.Add("", "id", {ixPrimary, ixUnique}, 0);

    const std::vector<std::string> stopWords(std::begin(kStopWords), std::end(kStopWords));
    BookTable->AlterTable(/*languageId=*/0, /*sortId=*/0, /*userMajorVersion=*/1,
                          /*userMinorVersion=*/0, /*encrypted=*/false, /*password=*/"",
                          /*description=*/"", /*blobBlockSize=*/64, /*lastAutoIncValue=*/-1,
                          /*textIndexFields=*/"", &stopWords, BookSpaceChars(),
                          BookIncludeChars(), /*noBackup=*/true);
  }
  return BookTable;
}

void TWebUserSession::CollectFiles(std::vector<std::string>& list, std::string folder,
                                   const std::string& pattern) {
  if (folder.empty() || folder.back() != '\\') folder.push_back('\\');
  for (const os::TOsFindData& entry : FindSorted(folder + pattern, kFilesMask)) {
    if ((entry.attributes & os::kOsAttrDirectory) == 0) list.push_back(folder + entry.name);
  }
  std::vector<std::string> folders;
  for (const os::TOsFindData& entry : FindSorted(folder + "*.*", kFoldersMask)) {
    if ((entry.attributes & os::kOsAttrDirectory) != 0 && !entry.name.empty() &&
        entry.name[0] != '.') {
      folders.push_back(folder + entry.name);
    }
  }
  for (const std::string& sub : folders) CollectFiles(list, sub, pattern);
}

std::string TWebUserSession::ReadPageText(const std::string& path) const {
  std::ifstream in(os::NativePath(path), std::ios::binary);
  if (!in) {
    throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  }
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::runtime_error("Cannot read file \"" + path + "\". " + std::strerror(errno));
  }
  if (Encoding == TBookEncoding::Utf8) {
    // A byte-order mark is not text.
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    return TAnsiCodePage::FromUtf8(raw);
  }
  return raw;
}

std::string TWebUserSession::SearchBook(const std::string& searchString) {
  std::string answer = kNoMatchAnswer;
  try {
    const std::string key = ExcerptKey(searchString);
    BookTable->SetFilter(BookFilterText(searchString));
    BookTable->SetFiltered(true);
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

void TWebUserSession::OpenSharedBook(const std::string& tableName) {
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
  if (BookTable != nullptr) BookTable->Close();
}

}  // namespace dorv
