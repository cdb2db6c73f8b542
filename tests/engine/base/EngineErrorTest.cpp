/*
 * Raises engine errors by code and compares the exception's text, context fields and saved system
 * error numbers with what went in. Most tests go through one helper that raises, catches and hands
 * back the exception by value, so that it can be examined outside the catch block. Error numbers
 * of the operating system are state outside the exception, so the tests that change them put them
 * back to 0. The last test raises from several threads at once and looks for text or names that
 * came from another thread.
 */
#include "engine/base/EngineError.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/os/OsError.h"

namespace dorv {
namespace {

// The arguments follow the needs of the tests, not the order of the context's members. The
// designated initializers below must keep the declaration order of the context, which C++
// requires.
EDorvEngineError Raise(uint16_t code, std::string_view table = {}, std::string_view field = {},
                       std::string_view index = {}, std::string_view message = {},
                       std::string_view database = {}, std::string_view user = {},
                       std::string_view server = {}) {
  try {
    RaiseEngineError(code, {.remoteServer = server,
                            .user = user,
                            .database = database,
                            .table = table,
                            .field = field,
                            .index = index,
                            .message = message});
  } catch (const EDorvEngineError& e) {
    return e;
  }
  // Reached when nothing was thrown. ADD_FAILURE records this and goes on, which a function with a
  // return value needs, since the fatal assertions return without one.
  ADD_FAILURE() << "RaiseEngineError returned";
  return EDorvEngineError(EngineErrorContext{});
}

TEST(EngineErrorTest, MessagesFillContextInOrder) {
  struct Case {
    uint16_t code;
    const char* table;
    const char* field;
    const char* index;
    const char* message;
    const char* expected;
  } cases[] = {
      {9729, "T", "", "ByName", "",
       "Dorv Engine Error # 9729 Duplicate key found in the index 'ByName' of the table 'T'"},
      {10051, "T", "", "", "Missing double quote after 'abc' in filter expression",
       "Dorv Engine Error # 10051 Filter error for the table 'T' - Missing double quote after "
       "'abc' in filter expression"},
      {10023, "T", "3", "ByName", "",
       "Dorv Engine Error # 10023 Invalid field number '3' specified in the index 'ByName' for the "
       "table 'T'"},
      {9732, "Orders", "Amount", "", "",
       "Dorv Engine Error # 9732 A value must be provided for the field 'Amount' in the table "
       "'Orders'"},
      {10758, "T", "", "", "", "Dorv Engine Error # 10758 The database engine is not initialized"},
      {1234, "T", "", "", "", "Dorv Engine Error # 1234 An unknown error occurred"},
      {0, "", "", "", "", "Dorv Engine Error # 0 An unknown error occurred"},
  };
  // Context is stored even where the text has no place for it: code 10758 never mentions 'T', yet
  // ErrorTableName must be "T". Codes 1234 and 0 share the unknown error text but keep their own
  // number.
  for (const Case& c : cases) {
    EDorvEngineError e = Raise(c.code, c.table, c.field, c.index, c.message);
    EXPECT_EQ(e.Message, c.expected);
    EXPECT_STREQ(e.what(), c.expected);
    EXPECT_EQ(e.ErrorCode, c.code);
    EXPECT_EQ(e.ErrorTableName, c.table);
    EXPECT_EQ(e.ErrorFieldName, c.field);
    EXPECT_EQ(e.ErrorIndexName, c.index);
    EXPECT_EQ(e.ErrorMessage, c.message);
  }
}

TEST(EngineErrorTest, RemoteCodesUseUserDatabaseAndServer) {
  EDorvEngineError e = Raise(DORV_REMOTENODBUSER, "", "", "", "", "Sales", "ann", "db1");
  EXPECT_EQ(e.Message,
            "Dorv Engine Error # 11297 The database user 'ann' does not exist for the database "
            "'Sales' on the database server at 'db1'");
  EXPECT_EQ(e.ErrorRemoteServer, "db1");
  EXPECT_EQ(e.ErrorUserName, "ann");
  EXPECT_EQ(e.ErrorDatabaseName, "Sales");
  e = Raise(DORV_REMOTEUNKNOWN, "", "", "", "boom", "", "", "db1");
  EXPECT_EQ(e.Message,
            "Dorv Engine Error # 11279 An unknown error ('boom') occurred with the connection to "
            "the database server at 'db1', please check the server log");
}

TEST(EngineErrorTest, OsErrorNumberIsRecordedAndShown) {
  // Both numbers have to be set before the raise, which picks them up. The text shows 1392, while
  // 10054 is found in SocketErrorCode alone.
  os::SetLastOSError(1392);
  os::SetLastSocketError(10054);
  EDorvEngineError e = Raise(DORV_OSUNKNOWN, "T");
  EXPECT_EQ(e.Message,
            "Dorv Engine Error # 11047 An unknown operating system error 1392 occurred with the "
            "table 'T'");
  EXPECT_EQ(e.OSErrorCode, 1392);
  EXPECT_EQ(e.SocketErrorCode, 10054);
  os::SetLastOSError(0);
  os::SetLastSocketError(0);
}

TEST(EngineErrorTest, LongContextAndTextAreCut) {
  const std::string longName(300, 'x');
  // The 300 character name is stored as 255. The text after the prefix is cut to 254: 20
  // characters of "Beginning of table '" and 234 of the name, so the closing quote is lost. The 35
  // compared below are those 20 plus 15 of the name.
  EDorvEngineError e = Raise(DORV_BOF, longName);
  EXPECT_EQ(e.ErrorTableName, std::string(255, 'x'));
  const std::string prefix = "Dorv Engine Error # 8705 ";
  ASSERT_EQ(e.Message.size(), prefix.size() + 254);
  EXPECT_EQ(e.Message.substr(0, prefix.size() + 35),
            prefix + "Beginning of table '" + std::string(15, 'x'));
  // The last error stays readable after the exception was caught, with the same limit on the name.
  EXPECT_EQ(LastEngineError().TableName.size(), 255u);
}

TEST(EngineErrorTest, ErrorCodeOfAndMapOSError) {
  EXPECT_EQ(ErrorCodeOf(Raise(DORV_KEYVIOL, "T")), DORV_KEYVIOL);
  EXPECT_EQ(ErrorCodeOf(std::runtime_error("x")), DORV_OSUNKNOWN);
  EXPECT_EQ(ErrorCodeOf(Exception("x")), DORV_OSUNKNOWN);
  // Several system numbers share one engine code, such as 2 and 3. Number 33 directly follows 32
  // but is unknown, so the mapping can't be treated as a range.
  struct {
    int os;
    uint16_t code;
  } map[] = {{2, DORV_OSENOENT},  {3, DORV_OSENOENT},  {4, DORV_OSEMFILE}, {5, DORV_OSEACCES},
             {32, DORV_OSEACCES}, {65, DORV_OSEACCES}, {6, DORV_OSEBADF},  {8, DORV_OSENOMEM},
             {15, DORV_OSENODEV}, {17, DORV_OSENOTSAM}, {0, DORV_OSUNKNOWN}, {33, DORV_OSUNKNOWN}};
  for (auto m : map) {
    os::SetLastOSError(m.os);
    EXPECT_EQ(MapOSError(), m.code) << m.os;
  }
  os::SetLastOSError(0);
  EXPECT_EQ(EngineErrorName(DORV_KEYVIOL), "DORV_KEYVIOL");
  EXPECT_EQ(EngineErrorName(1234), "");
}

TEST(EngineErrorTest, ConcurrentRaisesKeepTheirOwnContext) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  // Each thread writes just its own element, so no lock is needed; the main thread reads them
  // after the joins.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      // The table name differs per thread, so context mixed up between threads shows as a wrong
      // text or name.
      const std::string table = "T" + std::to_string(t);
      const std::string expected = "Dorv Engine Error # 8709 No current record in the table '" + table + "'";
      for (int i = 0; i < kRounds; ++i) {
        try {
          RaiseEngineError(DORV_NOCURRREC, {.table = table});
        } catch (const EDorvEngineError& e) {
          if (e.Message != expected || e.ErrorTableName != table) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace dorv
