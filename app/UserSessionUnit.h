// TWebUserSession is the data object of one web session: a data module whose stored form holds
// the session's engine session and its in-memory database, and which builds, loads and searches
// the session's book table. It is created by the new-session handler and freed by the framework
// when the web session ends; freeing it releases the book table component and deletes the
// session's in-memory table, so a session's memory returns when it ends. In shared-book mode the
// table is one loaded at start for every session: the session then only opens its own component
// on it. Used by one request thread at a time (the framework locks the web session).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/DorvServerController.h"
#include "platform/components/Component.h"
#include "platform/web/Session.h"

namespace dorv {

// One page file of the book folder: the folder entry's own name (a link's, not its target's)
// and the file to read, links resolved.
struct TBookPageFile {
  std::string Name;
  std::string Path;
};

class TBookExactIndex;
class TClientDataSet;
class TDorvDatabase;
class TDorvQuery;
class TDorvSession;
class TDorvTable;

class TWebUserSession : public TWebUserSessionBase, public TComponent {
 public:
  // Creates the components of the stored form and opens the engine session.
  TWebUserSession();
  ~TWebUserSession() override;

  // Components of the stored form, owned by this module.
  TClientDataSet* _pdftxt = nullptr;  // opened with the module, used by no operation
  TDorvQuery* qry = nullptr;
  TDorvSession* DorvSession1 = nullptr;
  TDorvTable* DorvTable1 = nullptr;
  TDorvDatabase* DorvDatabase1 = nullptr;

  TDorvTable* BookTable = nullptr;  // no owner: this module frees it when it goes
  std::string BookTableName;
  std::string AppPath;  // the module's folder, ending in a separator
  TBookEncoding Encoding = TBookEncoding::Windows1252;  // of the page files
  std::size_t PageCount = 0;  // pages LoadBook appended
  TBookSearchMode SearchMode = TBookSearchMode::Exact;  // set before the book is loaded
  // Reader mode: the book's pages and word index, made by LoadBook (or the shared book's).
  std::shared_ptr<const TReaderBook> ReaderBook;
  // Set before LoadBook: the load also builds the exact search's word index (ExactIndex).
  bool BuildsExactIndex = false;
  // The exact search's word index, shared by every session of a shared book; searches take
  // their candidate pages from it. Null: every search reads the whole table.
  std::shared_ptr<const TBookExactIndex> ExactIndex;

  // Builds, opens and fills the book table named `sessionId`.
  void LoadBook(const std::string& sessionId);
  // The page files of the installation's book, as LoadBook takes them.
  std::vector<TBookPageFile> BookFiles();
  // The book table component; creates and alters the table when it does not exist yet.
  TDorvTable* CreateBookTable(const std::string& tableName);
  // Appends the page files under `folder` whose names match `pattern`: the folder's files
  // first, then each subfolder's, depth first; folders whose names begin with '.' are skipped.
  // A folder's entries are taken in name order (a-z as A-Z, then byte order), so the same book
  // gives the same ids everywhere. Names are taken whole, as Linux allows them. Only regular
  // files are taken; a link is followed only when its target stays inside `folder`, and a
  // folder met before (the same device and inode) is not entered again. What is left out is
  // named once in the server's log (its standard error).
  void CollectFiles(std::vector<TBookPageFile>& list, const std::string& folder,
                    const std::string& pattern);
  // The answer to a search: the HTML list of the matching pages, "KO", or an error's message.
  std::string SearchBook(const std::string& searchString);

  // Shared-book mode: opens this session's own component (not exclusive, read-only) on the
  // loaded table `tableName`; the table is not this session's to delete.
  void OpenSharedBook(const std::string& tableName);
  // Closes the book table component; the table stays as it is.
  void CloseBookTable();
  // Shared-book mode, once loaded: closes the book table component and seals the table, so
  // that no session writes it again and every session reads it without locks.
  void SealBookTable();
  // Heap bytes of this session's own in-memory book table (its data, index and BLOB files);
  // 0 for a shared book or a closed table.
  std::uint64_t BookTableBytes() const;

 private:
  // The stored text of a page file; false (and the file named in the log) when it cannot be
  // read.
  bool ReadPageText(const std::string& path, std::string& text) const;
  // The search over the candidate pages of the word index, each checked by the matcher.
  std::string SearchCandidates(const std::string& searchString, const std::vector<int32_t>& ids);
  void FreeBookTable();

  bool ownsBookTable_ = false;  // the in-memory table is deleted with this session
};

}  // namespace dorv
