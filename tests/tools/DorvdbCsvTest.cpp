// CSV reading and writing: quoting, line numbers, malformed records.

#include <gtest/gtest.h>

#include <sstream>

#include "tools/dorvdb/Csv.h"

namespace dorv::tools {
namespace {

// A malformed record makes Read throw, and nothing here catches it, so the ECsvError reaches the
// calling test.
std::vector<TCsvRecord> ReadAllRecords(const std::string& text) {
  std::istringstream in(text);
  TCsvReader reader(in);
  std::vector<TCsvRecord> records;
  TCsvRecord r;
  while (reader.Read(r)) records.push_back(r);
  return records;
}

TEST(CsvTest, ReadsQuotedFieldsAcrossLinesAndKnowsWhereEachRecordStarts) {
  const auto records = ReadAllRecords("a,b\r\n\"x, \"\"y\"\"\nz\",\nlast,\"\"\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].cells, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(records[1].cells, (std::vector<std::string>{"x, \"y\"\nz", ""}));
  // The cell text alone can't tell "" from nothing between two delimiters; the quoted flag does.
  EXPECT_EQ(records[1].quoted, (std::vector<bool>{true, false}));
  EXPECT_EQ(records[1].line, 2);
  EXPECT_EQ(records[2].line, 4);
  EXPECT_EQ(records[2].quoted, (std::vector<bool>{false, true}));
}

TEST(CsvTest, LastRecordWithoutLineEnd) {
  const auto records = ReadAllRecords("1,2\n3,4");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].cells, (std::vector<std::string>{"3", "4"}));
}

TEST(CsvTest, MalformedRecordsNameTheirLine) {
  struct Case {
    const char* text;
    int64_t line;
  } cases[] = {{"a\n\"open\nstill open", 2}, {"a\nb\"c\n", 2}, {"a\n\"x\"y\n", 2}};
  for (const Case& c : cases) {
    try {
      ReadAllRecords(c.text);
      // Reached when no exception came.
      ADD_FAILURE() << c.text;
    } catch (const ECsvError& e) {
      EXPECT_EQ(e.Line(), c.line) << c.text;
    }
  }
}

TEST(CsvTest, WriterQuotesOnlyWhatNeedsIt) {
  std::ostringstream out;
  // nullopt writes nothing and an empty string writes "", which keeps the two apart.
  WriteCsvRecord(out, {std::string("plain"), std::nullopt, std::string(""), std::string("a,b"),
                       std::string("say \"hi\""), std::string("two\nlines")});
  EXPECT_EQ(out.str(), "plain,,\"\",\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\"\n");
  // What the writer writes, the reader reads back.
  const auto records = ReadAllRecords(out.str());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cells, (std::vector<std::string>{"plain", "", "", "a,b", "say \"hi\"", "two\nlines"}));
  EXPECT_EQ(records[0].quoted, (std::vector<bool>{false, false, true, true, true, true}));
}

}  // namespace
}  // namespace dorv::tools
