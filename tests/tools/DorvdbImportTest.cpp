// dorvdb import, export and delete through the binary: a CSV round trip of every type with
// NULLs and memos, orders and ranges, error reports, deletes that keep indexes and BLOBs sound.

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "tests/tools/ToolTestSupport.h"

namespace dorv::test {
namespace {

class DorvdbImportTest : public BookFolderTest {
 protected:
  std::string T() const { return folder + "/T"; }
  TRunResult Run(const std::string& args) { return RunDorvdb(args, folder); }

  // One field of each type, in the column order of kRows, so an export can be compared with that
  // text directly. The ASSERT_EQ here leaves this helper alone; a calling test goes on after a
  // failure.
  void CreateAllTypes() {
    const TRunResult r = Run("create " + T() +
                             " --field id:autoinc --field name:string:20 --field born:date --field at:time"
                             " --field ts:timestamp --field ok:boolean --field n:integer --field big:largeint"
                             " --field f:float --field amt:bcd:2 --field raw:bytes:4 --field note:memo"
                             " --index :id:p --index ByName:name --text-index note");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  // Two records hold values, one only NULLs; the memo spans lines and quotes.
  static constexpr const char* kRows =
      "id,name,born,at,ts,ok,n,big,f,amt,raw,note\n"
      "1,Smith,1999-12-31,13:45:10,2020-01-02 03:04,True,-5,9000000000,3.25,12.34,00ff10ab,"
      "\"a red car, \"\"quoted\"\"\nsecond line\"\n"
      "2,,,,,,,,,,,\n"
      "3,Abel,0001-01-01,00:00,2000-02-29 23:59:59.999,False,2147483647,-1,1E300,-0.5,00000000,house of cards\n";
};

// verify walks every index's tree: a root page that claims to be a plain leaf is corruption.
TEST_F(DorvdbImportTest, VerifyFindsADamagedIndexTree) {
  CreateAllTypes();
  WriteAll(File("in.csv"), kRows);
  ASSERT_EQ(Run("import " + T() + " " + File("in.csv")).exitCode, 0);
  // A clean result first proves that the later failure comes from the one byte changed below.
  ASSERT_EQ(Run("verify " + T()).exitCode, 0);
  std::string idx = ReadAll(File("T.IDX"));
  // Descriptor 31 starts at 14 + 31 * 120 = 3734, so the number lies at 3820. Its two low bytes
  // are enough for a table this small, and the casts to uint8_t keep a byte of 128 or more from
  // turning negative.
  const size_t at = 14 + 31 * 120 + 86;  // Sys Deleted's root page number
  const size_t root = uint8_t(idx[at]) | size_t(uint8_t(idx[at + 1])) << 8;
  // Page 0 holds the file header, so a root of 0 would send the write below into the header
  // instead of a tree.
  ASSERT_GT(root, 0u);
  // The type is the first byte of a page, and page n starts at n * 4096.
  idx[root * 4096] = 2;  // a leaf's page type
  WriteAll(File("T.IDX"), idx);
  const TRunResult r = Run("verify " + T());
  EXPECT_EQ(r.exitCode, 1);
  // The full verify reports the damage on standard output and names the file, page, index and type
  // found. The quick one below reports it on standard error.
  EXPECT_NE(r.out.find("T.IDX page " + std::to_string(root) + " (Sys Deleted): root of type 2\n"),
            std::string::npos)
      << r.out;
  const TRunResult quick = Run("verify --quick " + T());
  EXPECT_EQ(quick.exitCode, 1);
  EXPECT_NE(quick.err.find("8965"), std::string::npos) << quick.err;
}

TEST_F(DorvdbImportTest, CsvRoundTripKeepsEveryTypeNullsAndMemos) {
  CreateAllTypes();
  WriteAll(File("in.csv"), kRows);
  TRunResult r = Run("import " + T() + " " + File("in.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Imported 3 records into T\n");
  r = Run("export " + T());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The comparison is byte for byte, so kRows is written just as export writes: quotes only around
  // the memo that needs them, 00:00 without seconds, empty columns for NULL. The ids match because
  // the rows are numbered 1 to 3 in file order.
  EXPECT_EQ(r.out, kRows);

  // The export imports into a second table unchanged.
  WriteAll(File("out.csv"), r.out);
  // U has neither the name index nor the text index, so the rows alone decide whether the second
  // export equals the first.
  ASSERT_EQ(Run("create " + folder + "/U --field id:autoinc --field name:string:20 --field born:date"
                " --field at:time --field ts:timestamp --field ok:boolean --field n:integer"
                " --field big:largeint --field f:float --field amt:bcd:2 --field raw:bytes:4 --field note:memo"
                " --index :id:p").exitCode, 0);
  ASSERT_EQ(Run("import " + folder + "/U " + File("out.csv")).exitCode, 0);
  EXPECT_EQ(Run("export " + folder + "/U").out, kRows);
  EXPECT_EQ(Run("verify " + T()).exitCode, 0);
}

TEST_F(DorvdbImportTest, ExportOrdersRangesAndJsonLines) {
  CreateAllTypes();
  WriteAll(File("in.csv"), kRows);
  ASSERT_EQ(Run("import " + T() + " " + File("in.csv")).exitCode, 0);
  // Collects the first column of an export, such as "2 3 1 ". A memo can run over several lines,
  // so a line counts as a record only if it starts with a digit; "second line" of record 1 is
  // passed over. This holds while no memo line in kRows begins with a digit.
  auto ids = [&](const std::string& args) {
    std::string out = Run("export " + T() + " " + args).out, ids;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line))
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids += line.substr(0, line.find(',')) + " ";
    return ids;
  };
  EXPECT_EQ(ids(""), "1 2 3 ");
  // Record 2 has no name and comes before Abel (3) and Smith (1).
  EXPECT_EQ(ids("--index ByName"), "2 3 1 ");  // NULL first
  EXPECT_EQ(ids("--index -"), "1 2 3 ");
  // Without --index the range applies to id, the primary key. Both ends are included, and an empty
  // end is open, so ",1" takes everything up to 1.
  EXPECT_EQ(ids("--range 2,3"), "2 3 ");
  EXPECT_EQ(ids("--range ,1"), "1 ");
  EXPECT_EQ(ids("--index ByName --range Abel,Smith"), "3 1 ");

  const TRunResult json = Run("export " + T() + " --format jsonl --range 3,3");
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // Numbers and booleans stand bare, while dates, times and the hexadecimal bytes are strings. n
  // is the largest 32-bit integer and must come out unchanged.
  EXPECT_EQ(json.out,
            "{\"id\":3,\"name\":\"Abel\",\"born\":\"0001-01-01\",\"at\":\"00:00\",\"ts\":\"2000-02-29 23:59:59.999\","
            "\"ok\":false,\"n\":2147483647,\"big\":-1,\"f\":1E300,\"amt\":-0.5,\"raw\":\"00000000\","
            "\"note\":\"house of cards\"}\n");
  // --index - leaves the range without an index to work on, which is a usage error.
  EXPECT_EQ(Run("export " + T() + " --index - --range 1,2").exitCode, 2);
  EXPECT_NE(Run("export " + T() + " --index Nope").err.find("10"), std::string::npos);
}

// An import is all or nothing: whatever fails, the table is as before, and the message names
// the line, the field and the value.
TEST_F(DorvdbImportTest, FailingRowRollsTheWholeImportBack) {
  CreateAllTypes();
  WriteAll(File("one.csv"), "name,n\nFirst,1\n");
  // The table has twelve fields and the file two columns, hence --allow-missing. This row takes id
  // 1, so the checks below run against a table that is not empty and a counter that has moved.
  ASSERT_EQ(Run("import --allow-missing " + T() + " " + File("one.csv")).exitCode, 0);
  const std::string before = Run("export " + T()).out;
  struct Case {
    std::string csv;
    std::string error;
  } cases[] = {
      {"name,n\nA,1\nB,2\nC,3\nD,4\nE,x\n", "line 6, field 'n': 'x' is not a valid integer"},
      {"name,born\nA,2001-02-30\n", "line 2, field 'born': '2001-02-30' is not a valid date"},
      {"name,n\nA,1\nB,1,2\n", "line 3: expected 2 fields, found 3"},
      {"name,note\nA,x\nB,\"never closed\n", "line 3: quoted field is not closed"},
      {"name,n\nA,1\nAbcdefghijklmnopqrstuvwxyz0123456789AB,2\n",
       "line 3, field 'name': 'Abcdefghijklmnopqrstuvwxyz0123456789AB' is 38 characters long, the field holds 20"},
  };
  for (const Case& c : cases) {
    WriteAll(File("bad.csv"), c.csv);
    const TRunResult r = Run("import --allow-missing " + T() + " " + File("bad.csv"));
    EXPECT_EQ(r.exitCode, 1) << c.csv;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing imported: T is unchanged"), std::string::npos) << r.err;
    // Compared after each case, so a leftover row is traced to the file that caused it.
    EXPECT_EQ(Run("export " + T()).out, before) << c.csv;
  }
  EXPECT_EQ(Run("verify " + T()).exitCode, 0);
  // The auto-increment counter went back as well.
  WriteAll(File("next.csv"), "name\nNext\n");
  ASSERT_EQ(Run("import --allow-missing " + T() + " " + File("next.csv")).exitCode, 0);
  // Next gets 2, although the failed imports above had valid rows that would have used up numbers.
  // The leading newline ties the 2 to the start of a record.
  EXPECT_NE(Run("export " + T()).out.find("\n2,Next,"), std::string::npos);

  // A byte order mark before the header is not part of the first field name.
  WriteAll(File("bom.csv"), "\xEF\xBB\xBFname,n\nBom,9\n");
  EXPECT_EQ(Run("import --allow-missing " + T() + " " + File("bom.csv")).exitCode, 0);

  // Header faults are usage errors (exit 2) that name what is wrong.
  const struct {
    const char* csv;
    const char* flags;
    const char* error;
  } headers[] = {
      {"name,nosuch\nA,1\n", "--allow-missing", "the table has no field 'nosuch'; its fields are id, name, born,"},
      {"name,NAME\nA,B\n", "--allow-missing", "field 'NAME' is named twice"},
      {"name,n\nA,1\n", "", "the header has no column for the fields 'born', 'at', 'ts', 'ok', 'big', 'f', 'amt', "
                             "'raw', 'note'; add them, or give --allow-missing"},
  };
  for (const auto& h : headers) {
    WriteAll(File("bad.csv"), h.csv);
    const TRunResult r = Run("import " + std::string(h.flags) + " " + T() + " " + File("bad.csv"));
    EXPECT_EQ(r.exitCode, 2) << h.csv;
    EXPECT_NE(r.err.find(h.error), std::string::npos) << r.err;
  }
  const TRunResult missing = Run("import " + T() + " " + File("nosuch.csv"));
  // A file that cannot be opened is a failure at run time with exit code 1, unlike the header
  // faults above.
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "cannot open '" + File("nosuch.csv") + "': No such file or directory\n");
}

// With a journal a failed import puts back the very bytes, however much it wrote out along the
// way (a failing last row of a large import, after the buffers spilled); without one
// (--durability none) its records are taken out again and only the rows are as before.
TEST_F(DorvdbImportTest, FailedImportLeavesTheFilesAsTheyWere) {
  // ByName is unique, which is what makes the last row of the large file fail.
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field name:string:20 --field note:memo"
                " --index :id:p --index ByName:name:u").exitCode, 0);
  WriteAll(File("first.csv"), "name,note\nFirst,one\n");
  ASSERT_EQ(Run("import " + T() + " " + File("first.csv")).exitCode, 0);
  std::string csv = "name,note\n";
  for (int i = 0; i < 20000; ++i) csv += "n" + std::to_string(i) + ",note " + std::to_string(i) + "\n";
  csv += "First,again\n";
  WriteAll(File("big.csv"), csv);
  auto files = [&] { return ReadAll(T() + ".DAT") + ReadAll(T() + ".IDX") + ReadAll(T() + ".BLB"); };
  // All three rounds use the same table. That works because each failed import leaves its rows in
  // place, and the bytes to compare with are read anew in every round.
  for (const char* durability : {"process", "full", "none"}) {
    SCOPED_TRACE(durability);
    const std::string before = files();
    const std::string rows = Run("export " + T()).out;
    const TRunResult r = Run(std::string("--durability ") + durability + " import " + T() + " " + File("big.csv"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Nothing imported: T is unchanged"), std::string::npos) << r.err;
    // Taking records out again can leave different bytes behind, so with none the exported rows
    // and verify have to do.
    if (std::string(durability) != "none") {
      EXPECT_EQ(files(), before);
    }
    EXPECT_EQ(Run("export " + T()).out, rows);
    // A journal left behind would mean that the rollback was not brought to its end.
    EXPECT_FALSE(std::filesystem::exists(T() + ".JNL"));
    EXPECT_EQ(Run("verify " + T()).exitCode, 0);
  }
}

// --truncate cuts and counts; --skip-errors keeps the good rows and writes the others with
// their reasons; --no-header and --delimiter read other CSV shapes.
TEST_F(DorvdbImportTest, TruncateSkipErrorsAndOtherShapes) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field code:string:5 --field qty:integer"
                " --index :id:p --index ByCode:code:u").exitCode, 0);
  WriteAll(File("in.csv"), "code,qty\nAB,1\nABCDEFG,2\nXYZXYZ,3\n");
  TRunResult r = Run("import --truncate " + T() + " " + File("in.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // ABCDEFG becomes ABCDE and XYZXYZ becomes XYZXY. AB fits and is not counted. The cut codes
  // still differ, as the unique index ByCode requires.
  EXPECT_EQ(r.out, "Imported 3 records into T; 2 values cut to the field size\n");
  EXPECT_EQ(Run("export " + T()).out, "id,code,qty\n1,AB,1\n2,ABCDE,2\n3,XYZXY,3\n");

  WriteAll(File("mixed.csv"), "code,qty\nC1,4\nAB,5\nC2,five\nC3,6\n");
  r = Run("import --skip-errors " + File("rejects.csv") + " " + T() + " " + File("mixed.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Imported 2 records into T; 2 lines rejected, written to " + File("rejects.csv") + "\n");
  // The input columns come first, then the line in the source file and the reason. The reason
  // contains commas and is therefore quoted.
  EXPECT_EQ(ReadAll(File("rejects.csv")),
            "code,qty,line,reason\n"
            "AB,5,3,\"line 3, field 'code', value 'AB': Dorv Engine Error # 9729 Duplicate key found in the index "
            "'ByCode' of the table 'T'\"\n"
            "C2,five,4,\"line 4, field 'qty': 'five' is not a valid integer\"\n");
  EXPECT_EQ(Run("count " + T()).out, "5\n");

  // Clears the codes and starts the numbering at 1 again, which the next export relies on.
  ASSERT_EQ(Run("empty " + T()).exitCode, 0);
  WriteAll(File("semi.csv"), "7;S1;10\n8;\"S;2\";20\n");
  // Without a header the columns follow the order of the table's fields, id included. The 7 and 8
  // in the file are not kept: the rows are numbered 1 and 2. In the comma-separated export S;2
  // needs no quotes.
  r = Run("import --no-header --delimiter ';' " + T() + " " + File("semi.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Imported 2 records into T\n");
  EXPECT_EQ(Run("export " + T()).out, "id,code,qty\n1,S1,10\n2,S;2,20\n");
  WriteAll(File("tab.csv"), "code\tqty\nT1\t1\n");
  // The doubled backslash and the single quotes hand the tool two characters, a backslash and a t,
  // which it takes as a tab. A delimiter of two ordinary characters, as in ab below, is a usage
  // error.
  r = Run("import --delimiter '\\t' " + T() + " " + File("tab.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Imported 1 record into T\n");
  EXPECT_EQ(Run("import --delimiter ab " + T() + " " + File("tab.csv")).exitCode, 2);

  // Off a terminal --progress prints at most one line per 10 %.
  std::string big = "code,qty\n";
  // P0 to P1999 have at most 5 characters, so they fit the field uncut and stay unique.
  for (int i = 0; i < 2000; ++i) big += "P" + std::to_string(i) + "," + std::to_string(i) + "\n";
  WriteAll(File("big.csv"), big);
  r = Run("import --progress " + T() + " " + File("big.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 10) << r.err;
  // The first report comes at about 200 of 2000 rows. Comparing 13 characters fixes the percentage
  // and the leading 2 but leaves the exact row count open.
  EXPECT_EQ(r.err.substr(0, 13), "import: 10% 2") << r.err;
  EXPECT_NE(r.err.find("import: 100% 2000 rows\n"), std::string::npos) << r.err;
  // The codes are unique, so the same file can go in a second time only after the table is
  // emptied. Without --progress standard error must stay empty.
  ASSERT_EQ(Run("empty " + T()).exitCode, 0);
  EXPECT_EQ(Run("import " + T() + " " + File("big.csv")).err, "");
}

// A text field ends at a NUL: a value with one is refused with its line (or --replace stores '?').
TEST_F(DorvdbImportTest, NulInsideATextIsAnErrorNamingTheLine) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field s:string:20 --field m:memo --index :id:p").exitCode, 0);
  static const char kCsv[] = "s,m\nfine,a\nkeep\0lost,b\n";
  // The length is passed explicitly, less the terminating NUL, because a string built from the
  // pointer alone would end at "keep".
  WriteAll(File("nul.csv"), std::string(kCsv, sizeof kCsv - 1));
  TRunResult r = Run("import " + T() + " " + File("nul.csv"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 3, field 's': the value holds a NUL character"), std::string::npos) << r.err;
  EXPECT_EQ(Run("count " + T()).out, "0\n");
  r = Run("import --replace " + T() + " " + File("nul.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Run("export " + T()).out, "id,s,m\n1,fine,a\n2,keep?lost,b\n");
}

// Failures of the system are told in the system's words.
TEST_F(DorvdbImportTest, SystemErrorsCarryTheSystemsText) {
  // 300 characters exceed the usual limit of 255 bytes for a file name, so the system refuses to
  // create the file.
  const TRunResult r = Run("create " + File(std::string(300, 'x')) + " --field id:autoinc");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("An unknown operating system error 206 occurred"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": File name too long"), std::string::npos) << r.err;
}

TEST_F(DorvdbImportTest, DuplicateKeyStopsWithTheEngineError) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field code:string:5 --index :id:p --index ByCode:code:u")
                .exitCode,
            0);
  WriteAll(File("dup.csv"), "code\nAA\nBB\nAA\n");
  const TRunResult r = Run("import " + T() + " " + File("dup.csv"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 4, field 'code', value 'AA': Dorv Engine Error # 9729"), std::string::npos) << r.err;
  // AA and BB were valid, yet the header is all that is left.
  EXPECT_EQ(Run("export " + T()).out, "id,code\n");
  EXPECT_EQ(Run("verify " + T()).exitCode, 0);
}

TEST_F(DorvdbImportTest, StandardInputAndDeleteReuseSlotsAndKeepIndexesSound) {
  CreateAllTypes();
  // The dash makes import read standard input, which the shell redirects from the file. The file
  // is written on the next line, before the command runs.
  const std::string command = std::string(DORV_BINARY_DIR) + "/dorvdb import " + T() + " - >/dev/null 2>&1 <" + File("in.csv");
  WriteAll(File("in.csv"), kRows);
  ASSERT_EQ(std::system(command.c_str()), 0);

  // Export lists the record numbers that delete takes.
  EXPECT_EQ(Run("export " + T() + " --recno --index ByName --filter \"n > 0\"").out.substr(0, 40),
            "recno,id,name,born,at,ts,ok,n,big,f,amt,");
  // recno comes ahead of the fields. In a fresh table the third row has both record number 3 and
  // id 3.
  EXPECT_EQ(Run("export " + T() + " --recno --format jsonl --range 3,3").out.substr(0, 24), "{\"recno\":3,\"id\":3,\"name\"");
  TRunResult r = Run("delete " + T() + " --recno 1 3");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 2 records from T\n");
  // Record 1 is already deleted, and the table has had no record 9. Both are errors.
  EXPECT_EQ(Run("delete " + T() + " --recno 1").exitCode, 1);
  EXPECT_EQ(Run("delete " + T() + " --recno 9").exitCode, 1);
  EXPECT_EQ(Run("verify " + T()).exitCode, 0);

  // The freed memo blocks and slots are used again; identities keep counting.
  WriteAll(File("more.csv"), "name,note\nNew,fresh memo\n");
  ASSERT_EQ(Run("import --allow-missing " + T() + " " + File("more.csv")).exitCode, 0);
  // New gets id 4 even though 1 and 3 are free again: a slot is reused, an identity is not. Record
  // 2 comes first because its name is NULL.
  EXPECT_EQ(Run("export " + T() + " --index ByName").out,
            "id,name,born,at,ts,ok,n,big,f,amt,raw,note\n2,,,,,,,,,,,\n4,New,,,,,,,,,,fresh memo\n");
  EXPECT_EQ(Run("verify " + T()).exitCode, 0);
  const std::string info = Run("info --json " + T()).out;
  // Three records less two deleted, plus the one added.
  EXPECT_NE(info.find("\"liveRecords\": 2"), std::string::npos) << info;
}

TEST_F(DorvdbImportTest, DefaultsFillLeftOutFieldsAndLimitsAreChecked) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field name:string:10:required"
                " --field qty:integer:default=7:min=1:max=10 --field born:date:default=CURRENT_DATE --index :id:p")
                .exitCode,
            0);
  WriteAll(File("ok.csv"), "name\nA\n");
  ASSERT_EQ(Run("import --allow-missing " + T() + " " + File("ok.csv")).exitCode, 0);
  const std::time_t now = std::time(nullptr);
  // CURRENT_DATE is checked against the local calendar day, written year-month-day as export
  // writes dates.
  std::tm local{};
  localtime_r(&now, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_EQ(Run("export " + T()).out, "id,name,qty,born\n1,A,7," + std::string(today) + "\n");

  // 11 lies above the maximum of 10. An empty qty is NULL and fails the minimum of 1; the default
  // of 7 does not step in, because the column is present. The last case leaves out the required
  // name, and its message gives just the line.
  struct Case {
    const char* csv;
    const char* error;
  } cases[] = {
      {"name,qty\nB,11\n", "line 2, field 'qty', value '11': Dorv Engine Error # 9731"},
      {"name,qty\nB,\n", "line 2, field 'qty', value '': Dorv Engine Error # 9730"},  // NULL compares as zero
      {"qty,born\n5,\n", "line 2: Dorv Engine Error # 9732"},
  };
  for (const Case& c : cases) {
    WriteAll(File("bad.csv"), c.csv);
    const TRunResult r = Run("import --allow-missing " + T() + " " + File("bad.csv"));
    EXPECT_EQ(r.exitCode, 1) << c.csv;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  WriteAll(File("edge.csv"), "name,qty,born\nC,10,\n");
  ASSERT_EQ(Run("import " + T() + " " + File("edge.csv")).exitCode, 0);
  // 10 equals the maximum and is accepted. born is present but empty, so it stays NULL instead of
  // taking today's date, and the id is 2 despite the failed imports.
  EXPECT_NE(Run("export " + T()).out.find("2,C,10,\n"), std::string::npos);
}

TEST_F(DorvdbImportTest, KeepAutoIncTakesTheIdentitiesFromTheFile) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field name:string:10 --index :id:p").exitCode, 0);
  WriteAll(File("in.csv"), "id,name\n7,seven\n3,three\n");
  ASSERT_EQ(Run("import " + T() + " " + File("in.csv")).exitCode, 0);
  // Without --keep-autoinc the ids in the file are ignored and the rows are numbered in file
  // order.
  EXPECT_EQ(Run("export " + T()).out, "id,name\n1,seven\n2,three\n");

  ASSERT_EQ(Run("empty " + T()).exitCode, 0);
  ASSERT_EQ(Run("import --keep-autoinc " + T() + " " + File("in.csv")).exitCode, 0);
  // The file lists 7 before 3, but the export comes in id order.
  EXPECT_EQ(Run("export " + T()).out, "id,name\n3,three\n7,seven\n");
  // Numbering goes on after the largest value taken.
  WriteAll(File("more.csv"), "name\neight\n");
  ASSERT_EQ(Run("import --allow-missing " + T() + " " + File("more.csv")).exitCode, 0);
  // The next number follows 7, the largest id taken, and not 3, the last one read.
  EXPECT_EQ(Run("export " + T()).out, "id,name\n3,three\n7,seven\n8,eight\n");
  WriteAll(File("dup.csv"), "id,name\n7,again\n");
  const TRunResult dup = Run("import --keep-autoinc " + T() + " " + File("dup.csv"));
  EXPECT_EQ(dup.exitCode, 1);
  EXPECT_NE(dup.err.find("line 2, field 'id', value '7': Dorv Engine Error # 9729"), std::string::npos) << dup.err;
}

TEST_F(DorvdbImportTest, FloatsKeepEveryBitThroughExportAndImport) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field f:float --index :id:p").exitCode, 0);
  // 0.30000000000000004 and 0.3 are different doubles that 15 digits would merge. The sign of -0
  // and the largest finite double are the other values easily lost. The texts must return exactly
  // as written.
  const std::string rows = "id,f\n1,0.30000000000000004\n2,-0\n3,1E300\n4,0.1\n5,1.7976931348623157e+308\n";
  WriteAll(File("in.csv"), rows);
  ASSERT_EQ(Run("import " + T() + " " + File("in.csv")).exitCode, 0);
  EXPECT_EQ(Run("export " + T()).out, rows);
}

// Files are UTF-8 unless --encoding says otherwise; the table holds Windows-1252, so filters,
// case rules and JSON see the real characters.
TEST_F(DorvdbImportTest, TextIsConvertedAtTheEdges) {
  ASSERT_EQ(Run("create " + T() + " --field id:autoinc --field city:string:20 --index :id:p --index ByCity:city")
                .exitCode, 0);
  WriteAll(File("utf8.csv"), "city\nS\xC3\xA3o Paulo\nZ\xC3\xBCrich\n\xE2\x82\xAC-Stadt\n");
  TRunResult r = Run("import " + T() + " " + File("utf8.csv"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The runs only read, so they share one table. --encoding changes the CSV bytes but not JSON,
  // which stays UTF-8. Filters are in double quotes for the shell so that the single quotes of the
  // text literals get through.
  const struct {
    std::string args;
    std::string out;
  } runs[] = {
      {"export " + T(), "id,city\n1,S\xC3\xA3o Paulo\n2,Z\xC3\xBCrich\n3,\xE2\x82\xAC-Stadt\n"},
      {"export " + T() + " --encoding windows-1252", "id,city\n1,S\xE3o Paulo\n2,Z\xFCrich\n3,\x80-Stadt\n"},
      {"export " + T() + " --format jsonl --encoding windows-1252",
       "{\"id\":1,\"city\":\"S\xC3\xA3o Paulo\"}\n{\"id\":2,\"city\":\"Z\xC3\xBCrich\"}\n"
       "{\"id\":3,\"city\":\"\xE2\x82\xAC-Stadt\"}\n"},
      {"count " + T() + " --case-insensitive --filter \"city = 'Z\xC3\x9CRICH'\"", "1\n"},
      {"count " + T() + " --filter \"UPPER(city) = UPPER('s\xC3\xA3o paulo')\"", "1\n"},
      {"export " + T() + " --index ByCity --range \"Z\xC3\xBCrich,\"", "id,city\n2,Z\xC3\xBCrich\n3,\xE2\x82\xAC-Stadt\n"},  // language 0 orders by byte
      {"export " + T() + " --index ByCity --range \"Z\xC3\xBCrich,Z\xC3\xBCrich\"", "id,city\n2,Z\xC3\xBCrich\n"},
      {"export " + T() + " --index ByCity --range \",Z\xC3\xBCrich\"", "id,city\n1,S\xC3\xA3o Paulo\n2,Z\xC3\xBCrich\n"},
      {"explain " + T() + " \"city = 'Z\xC3\xBCrich'\"",
       "binary '=' level 2 keys 1 cost 26 index ByCity\n  column 'city' level 0 keys - cost -\n"
       "  constant 'Z\xC3\xBCrich' level 0 keys - cost -\n"},
  };
  for (const auto& run : runs) {
    r = Run(run.args);
    EXPECT_EQ(r.exitCode, 0) << run.args << r.err;
    EXPECT_EQ(r.out, run.out) << run.args;
  }

  // A character the set lacks is an error naming the line, or '?' with --replace; an 8-bit file
  // is read with --encoding windows-1252.
  WriteAll(File("greek.csv"), "city\nOK\n\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1\n");
  r = Run("import " + T() + " " + File("greek.csv"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("line 3, field 'city': '\xCE\x91' (U+0391) has no Windows-1252 form"), std::string::npos) << r.err;
  r = Run("import --replace " + T() + " " + File("greek.csv"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The five letters take ten bytes in UTF-8, and one '?' per letter is stored. The question marks
  // are escaped so that the compiler cannot read a pair of them as the start of a trigraph.
  EXPECT_EQ(Run("count " + T() + " --filter \"city = '\?\?\?\?\?'\"").out, "1\n");
  WriteAll(File("ansi.csv"), "city\nM\xE1laga\n");
  // In UTF-8 the byte E1 opens a three-byte sequence, and the l after it cannot continue one.
  EXPECT_NE(Run("import " + T() + " " + File("ansi.csv")).err.find("is not valid UTF-8"), std::string::npos);
  EXPECT_EQ(Run("import --encoding windows-1252 " + T() + " " + File("ansi.csv")).exitCode, 0);
  // The filter is given in UTF-8 and finds the row that was read as the single byte E1, so both
  // were converted to the same stored form.
  EXPECT_EQ(Run("count " + T() + " --filter \"city = 'M\xC3\xA1laga'\"").out, "1\n");
  // An encoding name the tool does not accept is a usage error.
  EXPECT_EQ(Run("count " + T() + " --encoding latin-9").exitCode, 2);
}

TEST_F(DorvdbImportTest, InfoListsTheTextIndexSettings) {
  CreateAllTypes();
  const std::string info = Run("info --json " + T()).out;
  // note is the twelfth field of the table, and the list holds field numbers.
  EXPECT_NE(info.find("\"textIndex\": {\n    \"fields\": [12],"), std::string::npos) << info;
  EXPECT_NE(info.find("\"stopWords\": [\n"), std::string::npos);
  EXPECT_NE(info.find("\"spaceChars\": [1, 2, 3,"), std::string::npos);
  // 48 and 49 are the codes of the digits 0 and 1.
  EXPECT_NE(info.find("\"includeChars\": [48, 49,"), std::string::npos);
}


// A large delete through --recno-file: numbers from a file and from standard input, the result
// equal to what the same records deleted by --recno leave (words and BLOB blocks included).
TEST_F(DorvdbImportTest, DeleteByRecordNumberFile) {
  // The rows depend on i alone, so tables made this way are equal and can be compared after
  // different deletes. A memo of 26 words has at least 78 characters, more than one 64-byte block,
  // so a delete has several blocks to free.
  const auto make = [&](const std::string& table) {
    ASSERT_EQ(Run("create " + table + " --field id:autoinc --field title:string:30 --field body:memo "
                  "--index :id:p --text-index 'title;body' --blob-block-size 64")
                  .exitCode, 0);
    std::string csv = "title,body\n";
    for (int i = 1; i <= 3000; ++i) {
      csv += "t" + std::to_string(i % 97) + ",\"";
      for (int w = 0; w < 26; ++w) csv += "w" + std::to_string((i * 7 + w * 13) % 500) + " ";
      csv += "\"\n";
    }
    WriteAll(File("rows.csv"), csv);
    ASSERT_EQ(Run("import " + table + " " + File("rows.csv")).exitCode, 0);
  };
  make(folder + "/A");
  make(folder + "/B");
  make(folder + "/C");
  std::string numbers = "\n", args;
  // The even slots make 1500 numbers; those up to 600 also go into args, which makes 300. The
  // empty first line, the leading blanks and the CR LF endings must all be accepted.
  for (int slot = 2; slot <= 3000; slot += 2) {
    numbers += "  " + std::to_string(slot) + "\r\n";
    if (slot <= 600) args += " " + std::to_string(slot);
  }
  WriteAll(File("numbers.txt"), numbers);
  TRunResult r = Run("delete " + folder + "/A --recno-file " + File("numbers.txt"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 1500 records from A\n");
  const std::string fromStdin = std::string(DORV_BINARY_DIR) + "/dorvdb delete " + folder + "/B --recno-file - >/dev/null 2>&1 <" + File("numbers.txt");
  ASSERT_EQ(std::system(fromStdin.c_str()), 0);
  // C: the first 300 by --recno, the rest from the file (repeats are deleted once).
  ASSERT_EQ(Run("delete " + folder + "/C --recno" + args).exitCode, 0);
  std::string rest;
  // 602 to 3000 makes 1200 numbers, and with the 300 above the same 1500 records are gone. The
  // list is written twice to bring in the repeats.
  for (int slot = 602; slot <= 3000; slot += 2) rest += std::to_string(slot) + "\n";
  WriteAll(File("rest.txt"), rest + rest);
  ASSERT_EQ(Run("delete " + folder + "/C --recno-file " + File("rest.txt")).exitCode, 0);
  for (const char* t : {"/A", "/B", "/C"}) {
    EXPECT_EQ(Run("verify " + folder + t).exitCode, 0) << t;
    EXPECT_EQ(Run("export " + folder + t).out, Run("export " + folder + "/A").out) << t;
    // Compares the text index as well: equal exports would not show words left behind by a delete.
    EXPECT_EQ(Run("count " + folder + t + " --filter \"TEXTSEARCH('w13' IN body)\"").out,
              Run("count " + folder + "/A --filter \"TEXTSEARCH('w13' IN body)\"").out);
  }
  // Equal counts would also come from searches that find nothing, so the word must still occur.
  EXPECT_NE(Run("count " + folder + "/A --filter \"TEXTSEARCH('w13' IN body)\"").out, "0\n");

  // Bad input deletes nothing.
  for (const std::string& bad : {std::string("5\nx7\n"), std::string("0\n"), std::string("-3\n"),
                                 std::string("99999999999\n"), std::string("\n")}) {
    // Record 5 is odd and still present, so the count at the end would show it if the lines before
    // x7 were acted on.
    WriteAll(File("bad.txt"), bad);
    EXPECT_NE(Run("delete " + folder + "/A --recno-file " + File("bad.txt")).exitCode, 0) << bad;
  }
  WriteAll(File("bad.txt"), "1\n2\n");
  // Record 1 exists and record 2 was deleted above. The whole list is refused, and record 1 has to
  // survive.
  r = Run("delete " + folder + "/A --recno-file " + File("bad.txt"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no record number 2"), std::string::npos) << r.err;
  // The two ways of giving record numbers cannot be combined.
  EXPECT_NE(Run("delete " + folder + "/A --recno 1 --recno-file " + File("bad.txt")).exitCode, 0);
  EXPECT_NE(Run("delete " + folder + "/A --recno-file " + File("missing.txt")).exitCode, 0);
  EXPECT_EQ(Run("count " + folder + "/A").out, "1500\n");
}
// An alteration that keeps every key and BLOB value takes the index and BLOB files over; it must
// leave what the full restructure leaves (forced here by a new BLOB block size): the same records
// in every index order, the same words, a sound table. Changing the note rebuilds ByNote from
// sorted keys; dropping the field before the keys shifts them, and widening a field of the text
// index changes its words: both take the full path.
TEST_F(DorvdbImportTest, AlterThatKeepsKeysMatchesTheFullRestructure) {
  const std::string base = folder + "/Base";
  // n is unique and the other two secondary indexes are not, so both kinds of key are carried
  // through the alterations.
  ASSERT_EQ(Run("create " + base + " --field id:autoinc --field lead:string:8 --field title:string:30 "
                "--field n:integer --field body:memo --field note:string:10 --field at:date "
                "--index :id:p --index ByTitle:title --index ByN:n:u --index ByNote:note --text-index 'title;body'")
                .exitCode, 0);
  std::string csv = "lead,title,n,body,note,at\n";
  for (int i = 1; i <= 400; ++i) {
    csv += "L" + std::to_string(i % 7) + ",Title " + std::to_string(i % 13) + "," + std::to_string(i * 3) + ",\"";
    for (int w = 0; w < 12; ++w) csv += "w" + std::to_string((i * 5 + w * 11) % 90) + " ";
    // i % 9 + 1 keeps the day between 1 and 9, so the fixed zero in front gives a valid date. Each
    // fourth record has no date.
    csv += "\",n" + std::to_string(i) + "," + (i % 4 ? "2024-01-0" + std::to_string(i % 9 + 1) : "") + "\n";
  }
  WriteAll(File("base.csv"), csv);
  ASSERT_EQ(Run("import " + base + " " + File("base.csv")).exitCode, 0);
  // Leaves gaps at single slots and at a run of three, so the alterations meet free slots and not
  // just a dense table.
  ASSERT_EQ(Run("delete " + base + " --recno 3 10 11 12 200 399").exitCode, 0);
  // Every change starts again from Base, so the copies of the round before must be overwritten.
  const auto copyTable = [&](const std::string& to) {
    for (const char* ext : {".DAT", ".IDX", ".BLB"})
      std::filesystem::copy_file(base + ext, to + ext, std::filesystem::copy_options::overwrite_existing);
  };
  // --on-data-loss continue goes with the changes that discard values: dropped fields, and note
  // cut to 3 characters, where n100 and n101 both become n10. ByNote is not unique and accepts
  // that.
  const std::vector<std::string> changes = {
      "--add-field extra:integer",
      "--add-field more:memo --add-field code:string:4",
      "--rename-field note=remark",
      "--change-field note:string:40",
      "--change-field note:string:3 --on-data-loss continue",
      "--drop-field at --on-data-loss continue",
      "--add-field first:string:5 --drop-field at --change-field note:string:12",
      "--drop-field lead --on-data-loss continue",
      "--change-field title:string:40",
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    const std::string fast = folder + "/Fast", full = folder + "/Full";
    copyTable(fast);
    copyTable(full);
    TRunResult r = Run("alter " + fast + " " + change);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The added block size is the only difference between the two commands, so any other
    // difference in the results comes from the path taken.
    r = Run("alter " + full + " " + change + " --blob-block-size 1024");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Decided by the words lead and title in the change, which fit the last two entries. A new
    // entry that takes the full path for another reason needs its own condition here.
    const bool keysKept = change.find("lead") == std::string::npos && change.find("title") == std::string::npos;
    // Taken over whole: the BLOB file is the table's own.
    EXPECT_EQ(ReadAll(fast + ".BLB") == ReadAll(base + ".BLB"), keysKept);
    for (const std::string& t : {fast, full}) {
      r = Run("verify " + t);
      EXPECT_EQ(r.exitCode, 0) << t << r.out << r.err;
    }
    // The empty entry exports in the default order. EXPECT_TRUE on the comparison keeps a failure
    // from printing hundreds of rows; the order is named instead.
    for (const std::string& order :
         {std::string(), std::string(" --index ByTitle"), std::string(" --index ByN"), std::string(" --index ByNote")})
      EXPECT_TRUE(Run("export " + fast + order).out == Run("export " + full + order).out) << order;
    // w7 and w89 come from the bodies and Title from the titles. 13 is a word in neither, as i %
    // 13 ends at 12, so a search without a match is compared too.
    for (const std::string word : {"w7", "Title", "13", "w89"})
      EXPECT_EQ(Run("count " + fast + " --filter \"TEXTSEARCH('" + word + "' IN title, body)\"").out,
                Run("count " + full + " --filter \"TEXTSEARCH('" + word + "' IN title, body)\"").out)
          << word;
    // The table goes on: new records, and a delete that takes words and BLOB blocks away (slot 2
    // holds the same record in both: the full restructure closes the gaps after it).
    WriteAll(File("more.csv"), "title,n,body\nNew,100000,\"fresh w7 words\"\n");
    // The new n of 100000 lies above the largest existing one, 1200, and so keeps ByN unique. The
    // file names only fields that all the changes leave in place, hence --allow-missing for the
    // others.
    for (const std::string& t : {fast, full}) {
      ASSERT_EQ(Run("import --allow-missing " + t + " " + File("more.csv")).exitCode, 0) << t;
      ASSERT_EQ(Run("delete " + t + " --recno 2").exitCode, 0) << t;
    }
    EXPECT_TRUE(Run("export " + fast + " --index ByTitle").out == Run("export " + full + " --index ByTitle").out);
    EXPECT_EQ(Run("count " + fast + " --filter \"TEXTSEARCH('w7' IN body)\"").out,
              Run("count " + full + " --filter \"TEXTSEARCH('w7' IN body)\"").out);
    // A second verify, because a fault in files that were taken over may show only once records
    // are added and deleted.
    EXPECT_EQ(Run("verify " + fast).exitCode, 0);
  }
}

}  // namespace
}  // namespace dorv::test
