// The installation's admission settings as DorvBook.ini gives them, and the memory a session's
// own book table reports for the memory cap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/DorvServerController.h"
#include "app/UserSessionUnit.h"
#include "components/Components.h"
#include "platform/web/ServerController.h"

namespace dorv {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary folder to act as the installation. Read writes a settings file
// there and parses it, so one test can try many settings in turn.
class AdmissionSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the XXXXXX, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dorv-admission-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TDorvBookSettings Read(const std::string& installation) {
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the next line reads it. Opening it truncates the file, so nothing remains from an
    // earlier Read.
    std::ofstream(root_ + "/DorvBook.ini") << "[Installation]\n" << installation << "\n";
    return ReadDorvBookSettings(root_ + "/DorvBook.ini");
  }
  std::string root_;
};

TEST_F(AdmissionSettingsTest, DefaultsAndValues) {
  TDorvBookSettings d = Read("");
  EXPECT_EQ(d.MaxSessions, 1000);
  EXPECT_EQ(d.MaxSessionsPerClient, 100);
  EXPECT_EQ(d.NewSessionsPerClient, 10);
  EXPECT_EQ(d.NewSessionsBurst, 30);
  // This default depends on the machine: with 8 GiB of memory it is 4 GiB. The test therefore
  // computes it instead of naming a number.
  EXPECT_EQ(d.MaxBookMemory, MachineMemoryBytes() / 2);
  EXPECT_GT(d.MaxBookMemory, 0u);
  // A settings file that does not exist gives the default too, not an error.
  EXPECT_EQ(ReadDorvBookSettings(root_ + "/none.ini").MaxBookMemory, d.MaxBookMemory);

  TDorvBookSettings s = Read(
      "MaxSessionsPerClient=0\nNewSessionsPerClient=0.5\nNewSessionsBurst=5\nMaxBookMemory=512M");
  EXPECT_EQ(s.MaxSessionsPerClient, 0);
  EXPECT_EQ(s.NewSessionsPerClient, 0.5);
  EXPECT_EQ(s.NewSessionsBurst, 5);
  // M counts in powers of two: 512 << 20 is 536,870,912 bytes.
  EXPECT_EQ(s.MaxBookMemory, 512u << 20);
  const struct {
    const char* Text;
    std::uint64_t Bytes;
  } sizes[] = {{"0", 0}, {"4096", 4096}, {"64k", 64u << 10}, {"2G", 2ull << 30}};
  // A plain number is bytes, 0 stays 0, and the suffix may be lower case: "64k" is 64 << 10 =
  // 65,536.
  for (const auto& c : sizes) {
    EXPECT_EQ(Read(std::string("MaxBookMemory=") + c.Text).MaxBookMemory, c.Bytes) << c.Text;
  }
}

// The cases cover values outside the range, words, exponent notation, an unknown suffix, a
// fraction, a suffix without a number, and a count too large for 64 bits.
TEST_F(AdmissionSettingsTest, BadValuesNameTheSettingAndTheValue) {
  const struct {
    const char* Line;
    const char* Message;  // the error's text after the file's name
  } cases[] = {
      {"MaxSessionsPerClient=-1", "MaxSessionsPerClient is not a number from 0 to 10000000: -1"},
      {"MaxSessionsPerClient=many", "MaxSessionsPerClient is not a number from 0 to 10000000: many"},
      {"NewSessionsBurst=0", "NewSessionsBurst is not a number from 1 to 1000000: 0"},
      {"NewSessionsPerClient=ten",
       "NewSessionsPerClient is not a number of sessions a second from 0.001 to 1000000 (0: no "
       "limit): ten"},
      {"NewSessionsPerClient=1e3",
       "NewSessionsPerClient is not a number of sessions a second from 0.001 to 1000000 (0: no "
       "limit): 1e3"},
      {"NewSessionsPerClient=0.0001",
       "NewSessionsPerClient is not a number of sessions a second from 0.001 to 1000000 (0: no "
       "limit): 0.0001"},
      {"MaxBookMemory=1T",
       "MaxBookMemory is not a byte count (a whole number with an optional K, M or G; 0: no "
       "cap): 1T"},
      {"MaxBookMemory=1.5G",
       "MaxBookMemory is not a byte count (a whole number with an optional K, M or G; 0: no "
       "cap): 1.5G"},
      {"MaxBookMemory=G",
       "MaxBookMemory is not a byte count (a whole number with an optional K, M or G; 0: no "
       "cap): G"},
      {"MaxBookMemory=99999999999999999999",
       "MaxBookMemory is not a byte count (a whole number with an optional K, M or G; 0: no "
       "cap): 99999999999999999999"},
  };
  for (const auto& c : cases) {
    try {
      Read(c.Line);
      // Reached only when Read did not throw. ADD_FAILURE is not fatal, so the remaining cases
      // still run.
      ADD_FAILURE() << c.Line << " was accepted";
    } catch (const std::exception& e) {
      // Compares the whole message, so a change to its wording, to a limit or to the quoted value
      // must be made here as well.
      EXPECT_EQ(std::string(e.what()),
                "Settings file " + root_ + "/DorvBook.ini: " + c.Message);
    }
  }
}

// Looks at one table from two sides: the session that loaded it reports its bytes, while a session
// that opens it as a shared book reports 0.
TEST_F(AdmissionSettingsTest, OwnBookTableReportsItsMemoryFilesAndASharedOneNothing) {
  StartComponents();
  std::string page(20000, 'x');
  for (int i = 0; i < 10; ++i) {
    fs::create_directories(root_ + "/files/book/txt");
    std::ofstream(root_ + "/files/book/txt/p" + std::to_string(i) + ".txt") << page;
  }
  TWebUserSession own;
  own.AppPath = root_ + "/";
  own.LoadBook("SADMISSIONTESTOWN");
  const std::uint64_t bytes = own.BookTableBytes();
  // Ten pages of 20,000 bytes make 200,000, so the report must lie from there to just under
  // 800,000. The upper bound leaves room for overhead but catches a figure that is far too high.
  EXPECT_GE(bytes, 10u * page.size());  // the texts at least
  EXPECT_LT(bytes, 4u * 10u * page.size());
  own.CloseBookTable();  // as the shared book's loader does; readers open their own on it
  TWebUserSession reader;
  // The reader opens the table by the name it was loaded under, so the two names must match.
  reader.OpenSharedBook("SADMISSIONTESTOWN");
  EXPECT_EQ(reader.BookTableBytes(), 0u);
}

}  // namespace
}  // namespace dorv
