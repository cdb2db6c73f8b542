// dorvdb create, create-index, drop-index, rename, empty and drop, run as a user runs them and
// checked on the files they leave.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

struct Result {
  int exitCode;
  std::string output;
  std::string error;
};

// GoogleTest builds a new fixture for each test, so each test works in a folder of its own and may
// reuse table names such as Guide.
class DorvdbCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/dorvdb-create-XXXXXX";
    folder_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Runs dorvdb in the test folder with the given (shell-quoted) arguments.
  Result Run(const std::string& args) {
    // popen carries standard output alone, so standard error goes to a file, which each run
    // overwrites and TearDown removes with the folder.
    const std::string errFile = folder_ + "/.stderr";
    // The cd lets tests name tables relative to the folder. args goes to the shell as it stands,
    // so a value holding ';' or spaces must bring its own quotes.
    const std::string command =
        "cd '" + folder_ + "' && " + std::string(DORV_BINARY_DIR) + "/dorvdb " + args + " 2>'" + errFile + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 512> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    // pclose waits for the command to end, so the error file is complete before it is read below.
    const int status = pclose(pipe);
    std::ifstream err(errFile);
    std::string error{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
    // pclose gives a wait status, not an exit code. -1 stands for a shell that did not exit
    // normally and equals no code the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output, error};
  }
  // A file that cannot be opened gives an empty vector. I16, I32 and Short index without a bounds
  // check, so the offset must lie inside the data.
  std::vector<uint8_t> Bytes(const std::string& file) {
    std::ifstream in(folder_ + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool Exists(const std::string& file) { return std::filesystem::exists(folder_ + "/" + file); }

  std::string folder_;
};

// Little-endian and signed: the bytes A5 00 give 165, FF FF give -1.
int I16(const std::vector<uint8_t>& b, size_t at) { return int16_t(b[at] | b[at + 1] << 8); }
// The bytes are widened to unsigned first, because shifting a byte of 128 or more left by 24 would
// overflow an int. 00 04 00 00 gives 1024.
int32_t I32(const std::vector<uint8_t>& b, size_t at) {
  return int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24);
}
// Reads a string stored as a length byte followed by its characters: 6 and then "ByName".
std::string Short(const std::vector<uint8_t>& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at + 1), b[at]);
}

// Index descriptor n starts at 14 + 120 * n: the primary index at 14, the first secondary one at
// 134, Sys Text (32) at 3854, still within the first 4096-byte page.
constexpr size_t kDesc = 14, kDescSize = 120;

TEST_F(DorvdbCreateTest, CreateWritesTheGivenStructure) {
  std::filesystem::create_directory(folder_ + "/data");
  // The values of default= and min= contain colons themselves, so the option parser must not split
  // 12:30:00. In udi2 the letters ask for unique, descending and case-insensitive, the digit for
  // the compression.
  const Result r = Run(
      "create data/Guide --field id:autoinc --field 'pdfname:string:100:required:upper' "
      "--field text:memo --field 'opens:time:default=12:30:00:min=08:00:00' --field price:bcd:2 "
      "--field count:integer:10 --index :id:p --index 'ByName:pdfname;price:udi2' "
      "--text-index 'pdfname;text' --blob-block-size 1024 --description 'City guide'");
  ASSERT_EQ(r.exitCode, 0) << r.error;
  // The text index is not counted among the 2 indexes.
  EXPECT_EQ(r.output, "Created table Guide with 6 fields and 2 indexes\n");

  const auto dat = Bytes("data/Guide.DAT");
  // A header of 127 bytes, then 768 for each field: 4735 bytes with no record stored yet.
  ASSERT_EQ(dat.size(), 127u + 6 * 768);
  EXPECT_EQ(I32(dat, 4), 1024);
  // The sum is 165. Its running totals 9, 111, 120, 125 and 160 are the offsets of fields 2 to 6
  // in the table below.
  EXPECT_EQ(I16(dat, 21), 9 + 102 + 9 + 5 + 35 + 5);  // record size
  EXPECT_EQ(I16(dat, 23), 6);
  EXPECT_EQ(Short(dat, 35), "City guide");
  // Field numbers start at 1, so field 4 begins at 127 + 768 * 3 = 2431.
  const auto field = [&](int n) { return size_t(127 + 768 * (n - 1)); };
  // autoinc and integer share type 6 and differ in the subtype. The 2 of price:bcd:2 lands in
  // scale, not in size.
  const struct {
    int n;
    const char* name;
    int type, subtype, size, scale, offset;
  } expected[] = {{1, "id", 6, 29, 0, 0, 5},   {2, "pdfname", 1, 0, 100, 0, 9}, {3, "text", 3, 22, 0, 0, 111},
                  {4, "opens", 10, 0, 0, 0, 120}, {5, "price", 8, 0, 0, 2, 125},  {6, "count", 6, 0, 0, 0, 160}};
  for (const auto& e : expected) {
    const size_t at = field(e.n);
    EXPECT_EQ(I16(dat, at), e.n);
    EXPECT_EQ(Short(dat, at + 2), e.name);
    EXPECT_EQ(dat[at + 84], e.type) << e.name;
    EXPECT_EQ(dat[at + 85], e.subtype) << e.name;
    EXPECT_EQ(dat[at + 86], e.size) << e.name;  // a size given to an integer is not kept
    EXPECT_EQ(dat[at + 87], e.scale) << e.name;
    EXPECT_EQ(I16(dat, at + 90), e.offset) << e.name;
  }
  EXPECT_EQ(dat[field(2) + 92], 1);  // required
  EXPECT_EQ(dat[field(2) + 93], 2);  // upper case
  EXPECT_EQ(Short(dat, field(4) + 196), "12:30:00");
  EXPECT_EQ(Short(dat, field(4) + 94), "08:00:00");

  const auto idx = Bytes("data/Guide.IDX");
  // Byte 13 counts secondary indexes; the primary index is left out.
  EXPECT_EQ(idx[13], 1);
  EXPECT_EQ(I16(idx, kDesc + 31), 5);  // primary on id
  const size_t byName = kDesc + kDescSize;
  EXPECT_EQ(Short(idx, byName), "ByName");
  EXPECT_EQ(I16(idx, byName + 31), 102 + 9);  // unique: no identity suffix
  EXPECT_EQ(idx[byName + 33], 1);             // descending
  EXPECT_EQ(idx[byName + 34], 1);             // case-insensitive
  EXPECT_EQ(idx[byName + 35], 1);             // unique
  EXPECT_EQ(idx[byName + 36], 2);             // trailing-zero compression
  // The number of key fields; their field numbers follow as two-byte values from offset 54, here 2
  // (pdfname) and 5 (price).
  EXPECT_EQ(idx[byName + 37], 2);
  EXPECT_EQ(I16(idx, byName + 54), 2);
  EXPECT_EQ(I16(idx, byName + 56), 5);
  // Descriptor 32 as every table stores it: Sys Text, key length 68, compression 3, no options.
  const size_t text = kDesc + 32 * kDescSize;
  EXPECT_EQ(Short(idx, text), "Sys Text");
  EXPECT_EQ(I16(idx, text + 31), 68);
  EXPECT_EQ(idx[text + 33], 0);
  EXPECT_EQ(idx[text + 34], 0);
  EXPECT_EQ(idx[text + 35], 0);
  EXPECT_EQ(idx[text + 36], 3);
  EXPECT_EQ(idx[text + 37], 2);
  EXPECT_EQ(I16(idx, text + 54), 2);
  EXPECT_EQ(I16(idx, text + 56), 3);
  // The page that holds the text index settings. Page 1 starts at byte 4096, which is where the
  // stop word count is read next.
  EXPECT_EQ(I32(idx, text + 96), 1);
  EXPECT_EQ(I32(idx, 4096 + 13), 22);  // the default stop words
}

TEST_F(DorvdbCreateTest, InfoAndVerifyReadWhatCreateWrote) {
  ASSERT_EQ(Run("create G --field id:autoinc --field 'name:string:10:required' --field t:memo --index :id:p "
                "--index ByName:name:ui --text-index 't;name' --description Hi")
                .exitCode,
            0);
  // One index comes from create and one from create-index, so info and verify are checked on both
  // ways of adding it.
  ASSERT_EQ(Run("create-index G 'Back:name;id:d3'").exitCode, 0);
  const Result info = Run("info --json G");
  ASSERT_EQ(info.exitCode, 0) << info.error;
  // The record takes 9 bytes up to the end of id, 12 for name and 9 for the memo: 30. The key of
  // Back takes 12 + 5 and the 4-byte identity suffix of a non-unique index: 21. Field lists keep
  // the order given, so 't;name' is [3, 2].
  for (const char* part : {"\"recordSize\": 30,", "\"fieldCount\": 3,", "\"blobFieldCount\": 1,",
                           "\"description\": \"Hi\",", "\"required\": true,", "\"name\": \"ByName\",",
                           "\"keyLength\": 12,", "\"caseInsensitive\": true,", "\"name\": \"Back\",",
                           "\"keyLength\": 21,", "\"descending\": true,", "\"compression\": 3,",
                           "\"fields\": [2, 1],", "\"fields\": [3, 2],", "\"noReuse\": false,"})
    EXPECT_NE(info.output.find(part), std::string::npos) << part;
  const Result verify = Run("verify G");
  EXPECT_EQ(verify.exitCode, 0) << verify.output << verify.error;
}

TEST_F(DorvdbCreateTest, RefusalsExplainThemselves) {
  ASSERT_EQ(Run("create Guide --field id:autoinc --field name:string:20 --index :id:p").exitCode, 0);
  // Exit code 2 marks arguments the tool itself turns down; the messages with an engine error
  // number come with 1. Guide must exist before the loop, since several cases need a table that is
  // already there.
  const struct {
    const char* args;
    int exitCode;
    const char* message;
  } cases[] = {
      {"create T --field x:strin", 2, "Unknown field type 'strin' in 'x:strin'; types are string, date,"},
      {"create T --field x:integer:nullable", 2, "Unknown field option 'nullable' in 'x:integer:nullable'"},
      {"create T --field x:integer --index I:x:z", 2, "Unknown index option 'z' in 'I:x:z'"},
      {"create T --field x:integer --index I:y", 2, "There is no field named 'y'"},
      {"create T --field x:integer --index :x:p --index :x:pu", 2, "Only one index can be the primary index"},
      {"create T --field x:integer --index pk:x:p", 2,
       "The primary index 'pk:x:p' cannot have a name: primary indexes are unnamed, write :x:p"},
      {"create T --field name:string", 2, "The field 'name:string' needs a size: name:string:SIZE, from 1 to 250 characters"},
      {"create T --field b:bytes:0", 2, "The size of the field 'b:bytes:0' must be from 1 to 250"},
      {"create T --field a:bcd:5", 2, "The scale of the bcd field 'a:bcd:5' must be from 0 to 4"},
      {"create T --field x:integer --index IIIIIIIIIIIIIIIIIIIIIIIIIIIIIII:x", 2, "The index name '"},
      {"create T", 2, ""},
      {"create Guide --field id:autoinc", 1, "Dorv Engine Error # 13060 The table 'Guide' already exists"},
      {"create T --field 2nd:integer", 1,
       "Dorv Engine Error # 10038 Invalid or duplicate field name '2nd' specified for the table 'T'"},
      {"create T --field s:string:251", 2, "The size of the field 's:string:251' must be from 1 to 250"},
      {"create T --field s:string:1000", 2, "The size of the field 's:string:1000' must be from 1 to 250"},
      {"create T --field m:memo --index I:m", 1,
       "Dorv Engine Error # 12292 Invalid field 'm' specified for the index 'I' in the table 'T'"},
      {"create T --field x:integer --blob-block-size 63", 1, "Dorv Engine Error # 9498"},
      {"rename Guide sub/Other", 2, "The new name 'sub/Other' must be a table name without a folder"},
      {"create-index Guide :id:p", 2, "create-index adds secondary indexes"},
      {"create-index Guide I:nothing", 2, "There is no field named 'nothing'"},
      {"drop-index Guide Nope", 1, "The table Guide has no index named 'Nope'"},
      {"drop-index Guide ''", 1, "Dorv Engine Error # 10055 The primary index cannot be removed from the table"},
      {"drop Missing", 1, "Dorv Engine Error # 11010"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args;
    // rfind from position 0 matches at the start alone, so the error must begin with the message
    // while its tail stays open.
    EXPECT_EQ(r.error.rfind(c.message, 0), 0u) << c.args << ": " << r.error;
  }
  // One check after the loop is enough, as no command in the list would remove a T created by an
  // earlier case.
  EXPECT_FALSE(Exists("T.DAT"));
}

// The steps build on one another, so a failed command ends the test through ASSERT_EQ instead of
// letting later checks fail for the same cause.
TEST_F(DorvdbCreateTest, IndexAndTableLifeCycle) {
  ASSERT_EQ(Run("create Guide --field id:autoinc --field name:string:20 --index :id:p").exitCode, 0);
  Result r = Run("create-index Guide 'Names:name:i'");
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.output, "Created index Names (number 1) on table Guide\n");
  auto idx = Bytes("Guide.IDX");
  EXPECT_EQ(idx[13], 1);
  EXPECT_EQ(Short(idx, kDesc + kDescSize), "Names");
  // 20 characters take 22 bytes, and the index is not unique, so 4 bytes of identity follow.
  EXPECT_EQ(I16(idx, kDesc + kDescSize + 31), 22 + 4);
  EXPECT_EQ(idx[kDesc + kDescSize + 34], 1);
  // Index names are compared without regard to case: NAMES collides with Names here, and names
  // finds it below.
  EXPECT_EQ(Run("create-index Guide 'NAMES:id'").exitCode, 1);  // the name is taken

  r = Run("drop-index Guide names");
  ASSERT_EQ(r.exitCode, 0) << r.error;
  // The message repeats the name as typed, not as stored.
  EXPECT_EQ(r.output, "Dropped index names from table Guide\n");
  EXPECT_EQ(Bytes("Guide.IDX")[13], 0);

  r = Run("rename Guide Book");
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.output, "Renamed table Guide to Book\n");
  EXPECT_TRUE(Exists("Book.DAT") && Exists("Book.IDX") && !Exists("Guide.DAT"));

  r = Run("empty Book.DAT");
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.output, "Emptied table Book.DAT\n");
  idx = Bytes("Book.IDX");
  EXPECT_EQ(idx.size(), 2 * 4096u);  // header and the settings page, written again
  // The descriptor must still point to page 1 after the file was rewritten.
  EXPECT_EQ(I32(idx, kDesc + 32 * kDescSize + 96), 1);

  r = Run("drop Book");
  ASSERT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.output, "Deleted table Book\n");
  EXPECT_FALSE(Exists("Book.DAT") || Exists("Book.IDX"));
}

}  // namespace
