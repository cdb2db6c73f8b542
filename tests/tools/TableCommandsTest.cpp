// dorvdb info and verify on disk tables: the JSON report, the checks that reject damaged files,
// and the shell's exit statuses and messages.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/tools/ToolTestSupport.h"
#include "tools/dorvdb/InfoCommand.h"
#include "tools/dorvdb/Json.h"
#include "tools/dorvdb/TablePath.h"
#include "tools/dorvdb/VerifyCommand.h"

namespace dorv::test {
namespace {

using tools::RunInfoCommand;
using tools::RunVerifyCommand;

TEST(JsonWriterTest, EscapesTextAndNestsValues) {
  EXPECT_EQ(tools::JsonQuote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\"");
  // 8-bit text comes out as the Windows-1252 characters in UTF-8 (0x80 is the euro sign).
  EXPECT_EQ(tools::JsonQuote("Stra\xDF" "e \xE9 \x80"), "\"Stra\xC3\x9F" "e \xC3\xA9 \xE2\x82\xAC\"");

  std::ostringstream out;
  tools::TJsonWriter json(out);
  json.BeginObject();
  json.Field("name", "Books").Field("count", 3).Field("open", false);
  // Fixed takes an integer and the number of decimals it carries: 33000 with 4 is 33000 / 10^4,
  // printed as 3.3000 with its trailing zeros kept.
  json.Key("version").Fixed(33000, 4);
  // A negative value below one: -5 / 100 is 0 in integer division, which has no sign, so the minus
  // must be written separately to get -0.05.
  json.Key("negative").Fixed(-5, 2);
  // A vector of numbers stays on one line, while an array opened with BeginArray, as "list" below,
  // puts its elements on lines of their own. An empty one still closes as [] on the same line.
  json.Field("fields", std::vector<int64_t>{1, 2});
  json.Key("empty").BeginArray().EndArray();
  json.Key("list").BeginArray().BeginObject().Field("slot", 0).EndObject().EndArray();
  // Closing the outermost object also ends the text with a line feed, which the nested objects
  // leave to what follows them.
  json.EndObject();
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"Books\",\n"
            "  \"count\": 3,\n"
            "  \"open\": false,\n"
            "  \"version\": 3.3000,\n"
            "  \"negative\": -0.05,\n"
            "  \"fields\": [1, 2],\n"
            "  \"empty\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"slot\": 0\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(TablePathTest, SplitsFolderAndTable) {
  struct Case {
    const char* path;
    const char* folder;
    const char* table;
  } cases[] = {
      {"Books", "", "Books"},
      {"Books.DAT", "", "Books.DAT"},
      {"data/Books", "data/", "Books"},
      {"/srv/db/Books.dat", "/srv/db/", "Books.dat"},
      {"c:\\db\\Books", "c:\\db\\", "Books"},
      {"/Books", "/", "Books"},
  };
  for (const Case& c : cases) {
    // The folder keeps its last separator, slash or backslash, so folder + table gives the
    // argument back unchanged. An extension stays with the table name at this stage.
    tools::TTablePath p = tools::SplitTablePath(c.path);
    EXPECT_EQ(p.folder, c.folder) << c.path;
    EXPECT_EQ(p.table, c.table) << c.path;
  }
  // A path with nothing but blanks after its last separator names no table. The shell turns this
  // kind of error into exit status 2, as the last test checks.
  for (const char* bad : {"", "data/", "data/  ", "\\"}) {
    EXPECT_THROW(tools::SplitTablePath(bad), tools::EUsageError) << bad;
  }
  // Here the typed extension goes and the folder's closing slash becomes a backslash: "data/" and
  // "Books.DAT" with ".IDX" give data\Books.IDX.
  EXPECT_EQ(tools::TableFilePath(tools::SplitTablePath("data/Books.DAT"), ".IDX"), "data\\Books.IDX");
}

class InfoVerifyTest : public BookFolderTest {};

TEST_F(InfoVerifyTest, InfoReportsHeaderFieldsIndexesAndCounters) {
  // Three inserts explain the counters below: ids 1 to 3 make lastAutoInc 3 and nextRecord 4, and
  // only the first record has a text, hence one BLOB block in use.
  CreateBooks(3);
  std::ostringstream out;
  ASSERT_EQ(RunInfoCommand({table, true}, out), 0);
  const std::string json = out.str();
  // The comma or line feed after each value is part of the match, so 5 cannot pass for 50. The
  // last part also fixes the end of the report.
  for (const char* part : {
           "\"blobBlockSize\": 512,\n", "\"version\": 5,\n", "\"firstFree\": 0,\n", "\"nextRecord\": 4,\n",
           "\"lastAutoInc\": 3,\n", "\"recordSize\": 120,\n", "\"fieldCount\": 3,\n", "\"blobFieldCount\": 1,\n",
           "\"description\": \"The guide book\",\n", "\"encrypted\": false,\n", "\"userMajor\": 1,\n",
           "\"engineVersion\": 3.3000\n",
           "\"liveRecords\": 3,\n", "\"noReuse\": false,\n", "\"blobBlocksInUse\": 1\n}\n"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  // One field and one index in full: the layout of every entry.
  EXPECT_NE(json.find("      \"number\": 2,\n"
                      "      \"name\": \"pdfname\",\n"
                      "      \"description\": \"\",\n"
                      "      \"type\": 1,\n"
                      "      \"subtype\": 0,\n"
                      "      \"size\": 100,\n"
                      "      \"scale\": 0,\n"
                      "      \"storageSize\": 101,\n"
                      "      \"offset\": 9,\n"
                      "      \"required\": false,\n"
                      "      \"charCase\": 0,\n"
                      "      \"min\": \"\",\n"
                      "      \"max\": \"\",\n"
                      "      \"default\": \"\"\n"),
            std::string::npos)
      << json;
  // Key length 106 is 1 presence byte + 101 characters + 4 bytes of record identity, as the
  // fixture sets it. The match stops before the root's value, so the test does not depend on where
  // the index tree lies.
  EXPECT_NE(json.find("      \"slot\": 1,\n"
                      "      \"name\": \"ByName\",\n"
                      "      \"keyLength\": 106,\n"
                      "      \"descending\": false,\n"
                      "      \"caseInsensitive\": true,\n"
                      "      \"unique\": false,\n"
                      "      \"compression\": 3,\n"
                      "      \"fields\": [2],\n"
                      "      \"root\": "),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"offset\": 5,"), std::string::npos);    // id lives in the record header
  // pdfname starts at 9 and takes a presence byte and 101 characters, so the next field starts at
  // 9 + 102 = 111.
  EXPECT_NE(json.find("\"offset\": 111,"), std::string::npos);  // text
  EXPECT_NE(json.find("\"name\": \"Sys Deleted\""), std::string::npos);
  EXPECT_NE(json.find("\"name\": \"Sys Text\""), std::string::npos);
  // Slots in order: primary, the secondary, then the engine's own two.
  EXPECT_LT(json.find("\"slot\": 0,"), json.find("\"slot\": 1,"));
  EXPECT_LT(json.find("\"slot\": 1,"), json.find("\"slot\": 31,"));
  EXPECT_LT(json.find("\"slot\": 31,"), json.find("\"slot\": 32,"));

  // Looking changes nothing; the .DAT form of the name gives the same report.
  const std::string dat = ReadAll(File("Books.DAT"));
  // Both files are read between the two runs and compared after the second one.
  const std::string idx = ReadAll(File("Books.IDX"));
  std::ostringstream again;
  ASSERT_EQ(RunInfoCommand({table + ".DAT", true}, again), 0);
  // Equal text also means that the report cannot repeat the table name as it was typed, since the
  // two arguments differ.
  EXPECT_EQ(again.str(), json);
  EXPECT_EQ(ReadAll(File("Books.DAT")), dat);
  EXPECT_EQ(ReadAll(File("Books.IDX")), idx);
}

TEST_F(InfoVerifyTest, VerifyAcceptsAGoodTableAndNamesEachDamage) {
  CreateBooks(2);
  std::ostringstream out;
  ASSERT_EQ(RunVerifyCommand({table}, out), 0);
  EXPECT_EQ(out.str(), "ok\n");
  std::ostringstream quick;
  ASSERT_EQ(RunVerifyCommand({table, true}, quick), 0);
  EXPECT_EQ(quick.str(), "ok\n");

  const std::string dat = ReadAll(File("Books.DAT"));
  const std::string idx = ReadAll(File("Books.IDX"));
  const std::string blb = ReadAll(File("Books.BLB"));
  struct Case {
    const char* what;
    std::function<void()> damage;
    // The same damage shows in two ways: the quick check throws an engine error with this code,
    // the full verify returns 1 and prints a list.
    uint16_t code;       // raised by the quick check
    const char* listed;  // a line of the full verify's list
  };
  // Each patch starts from the original bytes and overwrites one of them, so damage never adds up
  // and the file keeps its length.
  auto patch = [&](const std::string& file, const std::string& original, size_t offset, char value) {
    std::string bytes = original;
    bytes[offset] = value;
    WriteAll(File(file), bytes);
  };
  // The offsets are sums: field 2 starts at 127 + 768 = 895, where its number lies, and its
  // declared size is at 895 + 86 = 981. The cast of 251 is needed where char is signed; the byte
  // written is 0xFB either way.
  const std::vector<Case> cases = {
      {"data version 4", [&] { patch("Books.DAT", dat, 8, 4); }, DORV_OLDVERSION,
       "Books.DAT header: format version 4, not 5"},
      {"string of 251", [&] { patch("Books.DAT", dat, 127 + 768 + 86, char(251)); }, DORV_HEADERCORRUPT,
       "Books.DAT field 2: declared size 251"},
      {"field number out of place", [&] { patch("Books.DAT", dat, 127 + 768, 7); }, DORV_HEADERCORRUPT,
       "Books.DAT field 2: field number 7"},
      {"slot count off", [&] { patch("Books.DAT", dat, 13, 9); }, DORV_HEADERCORRUPT,
       "Books.DAT header: next record number 9, the file holds 2 slots"},
      {"partial record", [&] { WriteAll(File("Books.DAT"), dat + "xyz"); }, DORV_HEADERCORRUPT,
       "Books.DAT file: 3 bytes after the last whole slot"},
      {"index version", [&] { patch("Books.IDX", idx, 8, 4); }, DORV_OLDVERSION,
       "Books.IDX header: format version 4, not 5"},
      {"index key field missing", [&] { patch("Books.IDX", idx, 14 + 120 + 54, 9); }, DORV_HEADERCORRUPT,
       "Books.IDX index 'ByName': key field 9 is not a field of the table"},
      {"BLOB version", [&] { patch("Books.BLB", blb, 8, 3); }, DORV_OLDVERSION,
       "Books.BLB header: format version 3, not 5"},
      {"BLOB free head beyond the file", [&] { patch("Books.BLB", blb, 9, 50); }, DORV_HEADERCORRUPT,
       "Books.BLB block 50: on the free list but outside the file"},
  };
  for (const Case& c : cases) {
    // All three files are put back, because the case before may have damaged any one of them.
    WriteAll(File("Books.DAT"), dat);
    WriteAll(File("Books.IDX"), idx);
    WriteAll(File("Books.BLB"), blb);
    c.damage();
    std::ostringstream ignored;
    EXPECT_EQ(ErrorCodeFrom([&] { RunVerifyCommand({table, true}, ignored); }), c.code) << c.what;
    // The quick check must throw before it prints anything.
    EXPECT_EQ(ignored.str(), "") << c.what;
    std::ostringstream listed;
    EXPECT_EQ(RunVerifyCommand({table}, listed), 1) << c.what;
    // The added line feed makes the match run to the end of the line, so size 251 cannot match a
    // longer number. Other lines may stand around it.
    EXPECT_NE(listed.str().find(std::string(c.listed) + "\n"), std::string::npos) << c.what << "\n" << listed.str();
  }
  // A missing file is reported, and a missing index file is not recreated as an open for
  // writing would.
  WriteAll(File("Books.IDX"), idx);
  // Books.BLB still has the last case's damage here, so the code expected below also shows that a
  // missing file is reported ahead of it.
  std::filesystem::remove(File("Books.DAT"));
  std::ostringstream ignored;
  // Unlike damage, a missing file makes even the full verify throw instead of listing a problem.
  EXPECT_EQ(ErrorCodeFrom([&] { RunVerifyCommand({table}, ignored); }), DORV_OSENOENT);
  // The data file returns first, so that the index file is the only one missing in the next
  // checks.
  WriteAll(File("Books.DAT"), dat);
  std::filesystem::remove(File("Books.IDX"));
  EXPECT_EQ(ErrorCodeFrom([&] { RunVerifyCommand({table}, ignored); }), DORV_OSENOENT);
  EXPECT_EQ(ErrorCodeFrom([&] { RunVerifyCommand({table, true}, ignored); }), DORV_OSENOENT);
  EXPECT_EQ(ErrorCodeFrom([&] { RunInfoCommand({table}, ignored); }), DORV_OSENOENT);
  // Checked after full verify, quick verify and info have all run without the file.
  EXPECT_FALSE(std::filesystem::exists(File("Books.IDX")));
}

TEST_F(InfoVerifyTest, ShellPrintsResultsAndEngineErrors) {
  CreateBooks(1);
  // The table's folder also serves as scratch space: the runner keeps the captured output there
  // and removes it before returning.
  TRunResult ok = RunDorvdb("verify " + table, folder);
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, "ok\n");
  TRunResult info = RunDorvdb("info --json " + table + ".DAT", folder);
  EXPECT_EQ(info.exitCode, 0);
  // The 15 characters are the whole expected opening, so this compares only the start of the
  // report.
  EXPECT_EQ(info.out.substr(0, 15), "{\n  \"header\": {");

  std::string dat = ReadAll(File("Books.DAT"));
  // The same byte as in the "data version 4" case above.
  dat[8] = 4;
  WriteAll(File("Books.DAT"), dat);
  // The full verify lists why the engine refuses the table and what its files show.
  TRunResult listed = RunDorvdb("verify " + table, folder);
  EXPECT_EQ(listed.exitCode, 1);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(listed.out.rfind("table open: Dorv Engine Error # 12035 The table '", 0), 0u) << listed.out;
  // The two problems are the refused open and the header line: the full verify goes on to read the
  // files after the open fails.
  EXPECT_NE(listed.out.find("\nBooks.DAT header: format version 4, not 5\n2 problems\n"), std::string::npos)
      << listed.out;
  // These two stop at the engine error instead: nothing on standard output, and the message on
  // standard error without the "table open: " prefix.
  for (const char* command : {"verify --quick ", "info "}) {
    TRunResult bad = RunDorvdb(command + table, folder);
    EXPECT_EQ(bad.exitCode, 1) << command;
    EXPECT_EQ(bad.out, "") << command;
    EXPECT_EQ(bad.err.rfind("Dorv Engine Error # 12035 The table '", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find("' is not the correct version\n"), std::string::npos) << bad.err;
  }
  TRunResult missing = RunDorvdb("info " + folder + "/Nothing", folder);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err.rfind("Dorv Engine Error # 11010 Table '", 0), 0u) << missing.err;
  // Status 2 is for a wrong command line, here a path without a table name and then no path at
  // all; damage and engine errors give 1.
  EXPECT_EQ(RunDorvdb("info " + folder + "/", folder).exitCode, 2);
  EXPECT_EQ(RunDorvdb("verify", folder).exitCode, 2);
}

}  // namespace
}  // namespace dorv::test
