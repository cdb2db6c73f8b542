// The session object over the real components: which files a book folder gives and in which
// order, what each record holds, the table's settings, and that ending sessions gives their
// memory back.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/UserSessionUnit.h"
#include "components/Components.h"
#include "components/DorvDatabase.h"
#include "components/DorvSession.h"
#include "components/DorvTable.h"
#include "platform/dataset/ClientDataSet.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;

// Each test works in its own temporary directory, which serves as the application path, so files
// written by one test can't reach another.
class UserSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartComponents();
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dorv-book-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    appPath_ = root_ + "/";
  }
  void TearDown() override {
    // With an error_code both file system calls report failure through it instead of throwing out
    // of TearDown.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  // A relative name may contain subfolders, which are made on demand; the content reaches the file
  // byte for byte, line ends included.
  void Write(const std::string& relative, const std::string& content) {
    fs::path p = fs::path(root_) / "files/book/txt" / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  struct TRecord {
    int Id;
    std::string PdfName, Text;
  };
  // Reads the whole table through its cursor, which is left at the end afterwards.
  static std::vector<TRecord> Records(TWebUserSession& s) {
    std::vector<TRecord> out;
    TDorvTable& t = *s.BookTable;
    t.First();
    while (!t.Eof()) {
      out.push_back({t.FieldByName("id").AsInteger(), t.FieldByName("pdfname").AsString(),
                     t.FieldByName("text").AsString()});
      t.Next();
    }
    return out;
  }

  std::string root_, appPath_;
};

TEST_F(UserSessionTest, FolderGivesItsFilesFirstThenSubfoldersInNameOrder) {
  // The record for this file is expected under 100 n's: the name is cut at 100 characters, so the
  // extension is lost.
  const std::string longName = std::string(108, 'n') + ".txt";  // 112 characters
  Write("b.txt", "b\n");
  Write("A.txt", "a");
  Write(".hidden.txt", "h\r\n");
  Write("readonly.txt", "r\r");
  Write("it's & <co>.txt", "q");
  Write("notes.text", "not a page");
  Write(longName, "long");
  // Only the first ".txt" of the name turns into ".pdf", giving "c.pdf.txt". The text mixes all
  // three line ends, and each becomes CR LF, with one added after the unended last line.
  Write("sub/c.txt.txt", "one\ntwo\r\nthree\rfour");
  // The extension counts in any case, and an empty file still gives a record, without a line end
  // added.
  Write("sub/B.TXT", "");
  Write("sub/deeper/d.txt", "d");
  // A folder starting with a dot is passed over, whereas the file .hidden.txt above is taken.
  Write(".svn/skipped.txt", "never");
  Write("Zoo/z.txt", "z");
  chmod((root_ + "/files/book/txt/readonly.txt").c_str(), 0444);

  TWebUserSession s;
  s.AppPath = appPath_;
  s.LoadBook("SFOLDERORDER");
  std::vector<TRecord> records = Records(s);
  // Names sort without regard to case: "Zoo" follows "sub", though a byte comparison would put it
  // first. A subfolder is finished, deeper folders included, before the next one starts.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {".hidden.pdf", "h\r\n"},
      {"A.pdf", "a\r\n"},
      {"b.pdf", "b\r\n"},
      {"it's & <co>.pdf", "q\r\n"},
      {std::string(100, 'n'), "long\r\n"},
      {"readonly.pdf", "r\r\n"},
      {"B.pdf", ""},
      {"c.pdf.txt", "one\r\ntwo\r\nthree\r\nfour\r\n"},
      {"d.pdf", "d\r\n"},
      {"z.pdf", "z\r\n"},
  };
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].Id, int(i + 1));
    EXPECT_EQ(records[i].PdfName, expected[i].first) << i;
    EXPECT_EQ(records[i].Text, expected[i].second) << i;
  }
  // Every page is an answer; the quote of a name is escaped for the script, the rest for HTML.
  const std::string all = s.SearchBook("");
  // The C++ literal holds a single backslash before the quote.
  EXPECT_NE(all.find("OpenPdfByFileName('it\\'s &amp; &lt;co&gt;.pdf');"), std::string::npos);
}

TEST_F(UserSessionTest, StoredFormGivesEachSessionItsOwnNamedEngineSession) {
  // Both sessions must be alive at once, since the last check compares their engine session names.
  TWebUserSession a, b;
  for (TWebUserSession* s : {&a, &b}) {
    EXPECT_TRUE(s->DorvSession1->Active());
    const std::string name = s->DorvSession1->SessionName();
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(name.rfind("DorvSession1_", 0), 0u) << name;
    EXPECT_EQ(s->qry->SessionName(), name);
    EXPECT_EQ(s->DorvTable1->SessionName(), name);
    EXPECT_EQ(s->DorvDatabase1->SessionName(), name);
    EXPECT_EQ(s->DorvDatabase1->DatabaseName(), "Memory");
    // The database has its name from the start but isn't connected by construction alone, while
    // the client dataset is already open with its fields.
    EXPECT_FALSE(s->DorvDatabase1->Connected());
    EXPECT_TRUE(s->_pdftxt->Active());
    EXPECT_EQ(s->_pdftxt->FieldCount(), 3);
    EXPECT_TRUE(s->_pdftxt->IsEmpty());
  }
  EXPECT_NE(a.DorvSession1->SessionName(), b.DorvSession1->SessionName());
}

TEST_F(UserSessionTest, MissingFolderGivesAnEmptyBookAnsweringKO) {
  TWebUserSession s;
  s.AppPath = appPath_;
  s.LoadBook("SNOFOLDER");
  EXPECT_TRUE(Records(s).empty());
  EXPECT_EQ(s.SearchBook("anything"), "KO");
}

TEST_F(UserSessionTest, SearchFailureAnswersTheMessageAndKeepsTheTableUsable) {
  Write("a.txt", "alpha beta");
  TWebUserSession s;
  s.AppPath = appPath_;
  s.LoadBook("SSEARCHFAIL");
  const std::string found = s.SearchBook("beta");
  EXPECT_EQ(found.rfind("<ul >\r\n", 0), 0u);
  // A quote inside the search is text of the constant, never a way out of it.
  EXPECT_EQ(s.SearchBook("x\" IN text) OR (\"a"), "KO");
  // The same search must give the identical answer after the odd one, which shows that no filter
  // or state was left behind.
  EXPECT_EQ(s.SearchBook("beta"), found);
}

TEST_F(UserSessionTest, EndedSessionsGiveTheirTableAndMemoryBack) {
  for (int i = 0; i < 20; ++i) Write("page" + std::to_string(i) + ".txt", std::string(3000, 'w'));
  // The session is destroyed when the lambda returns, so each round covers making, loading,
  // searching and ending.
  auto cycle = [&](int n) {
    TWebUserSession s;
    s.AppPath = appPath_;
    s.LoadBook("SMEMORY" + std::to_string(n));
    EXPECT_EQ(s.SearchBook("nothing"), "KO");
  };
  for (int i = 0; i < 50; ++i) cycle(i);  // pools and caches reach their steady size
  malloc_trim(0);
  // uordblks counts bytes in use, so memory that was freed but is still held by the allocator
  // doesn't count as growth.
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 50; i < 2050; ++i) cycle(i);
  malloc_trim(0);
  const std::size_t after = mallinfo2().uordblks;
  // 2,000 sessions held 60 KB of text each: kept, they would be 120 MB.
  EXPECT_LT(after, before + 4u * 1024 * 1024) << "before " << before << " after " << after;

  // SMEMORY7 was loaded by a warm-up round whose session has ended, so its table must be gone.
  TDorvTable probe(nullptr);
  probe.SetDatabaseName("Memory");
  probe.SetTableName("SMEMORY7");
  EXPECT_FALSE(probe.Exists());
}

}  // namespace
}  // namespace dorv
