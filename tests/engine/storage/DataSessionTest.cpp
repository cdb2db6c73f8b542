/*
 * Checks a data session's defaults, directory list, passwords and private folder, then the
 * engine's start and stop and the loading of an encryption key. The session tests build their own
 * TDataSession, so nothing carries over between them. The engine tests change process-wide state,
 * so they stop the engine or clear the key first and do so again at the end.
 */
#include "engine/storage/DataSession.h"

#include <gtest/gtest.h>

#include "engine/base/EngineError.h"
#include "engine/storage/DataDirectory.h"

namespace dorv {
namespace {

TEST(DataSessionTest, DefaultsFollowTheEngineSettings) {
  TDataSession session;
  EXPECT_EQ(session.ProgressSteps(), 20);
  EXPECT_EQ(session.ProgressStepPercent(), 5);
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_FALSE(session.ForceBufferFlush());
  EXPECT_EQ(session.BufferLimits().DataBufferBytes, 16384);
  EXPECT_EQ(session.BufferLimits().BlobBufferBytes, 32768);
  EXPECT_EQ(session.StartupDir().back(), '\\');
  EXPECT_EQ(session.StartupDir().find('/'), std::string::npos);
  // The percentage is 100 divided by the steps, 5 for 20 steps; zero steps must give 100 instead
  // of a division by zero.
  session.SetProgressSteps(0);
  EXPECT_EQ(session.ProgressStepPercent(), 100);
}

TEST(DataSessionTest, DirectoriesAreSharedByPathWithReferenceCounts) {
  TDataSession session;
  TDataDirectory* memory = session.OpenDirectory("Memory", "");
  EXPECT_EQ(session.OpenDirectory("MEMORY", ""), memory);
  EXPECT_EQ(memory->ReferenceCount(), 2);
  EXPECT_TRUE(memory->InMemory());
  EXPECT_EQ(memory->DirectoryPath(), "");

  TDataDirectory* disk = session.OpenDirectory("Books", "");
  EXPECT_NE(disk, memory);
  EXPECT_EQ(disk->DirectoryPath(), session.StartupDir());
  // Paths are normalized before they are compared: blanks trimmed, slashes turned to backslashes,
  // a closing backslash added. The open as "X" below thus finds this object by its path, whatever
  // its name.
  TDataDirectory* tmp = session.OpenDirectory("Other", " /tmp/data ");
  EXPECT_EQ(tmp->DirectoryPath(), "\\tmp\\data\\");
  EXPECT_EQ(session.OpenDirectory("X", "\\tmp\\data\\"), tmp);
  EXPECT_NE(session.OpenDirectory("X", "/tmp/Data"), tmp);  // another folder on this file system

  EXPECT_EQ(session.DirectoryCount(), 4u);
  // Two opens need two closes: the first lowers the count from 2 to 1 and the directory stays
  // listed, the second removes it.
  session.CloseDirectory(memory);
  EXPECT_EQ(session.DirectoryCount(), 4u);
  session.CloseDirectory(memory);
  EXPECT_EQ(session.DirectoryCount(), 3u);
}

TEST(DataSessionTest, PasswordsAndPrivateDirectory) {
  TDataSession session;
  // Four calls leave two entries: the empty password and the repeated "Secret" are dropped, while
  // "secret" counts as different because case matters.
  session.AddPassword("");
  session.AddPassword("Secret");
  session.AddPassword("Secret");
  session.AddPassword("secret");
  EXPECT_EQ(session.Passwords().size(), 2u);
  EXPECT_TRUE(session.HasPassword("Secret"));
  session.RemovePassword("Secret");
  EXPECT_FALSE(session.HasPassword("Secret"));
  session.RemoveAllPasswords();
  EXPECT_TRUE(session.Passwords().empty());

  session.SetPrivateDir(" /var/tmp ");
  EXPECT_EQ(session.GetPrivateDir(), "\\var\\tmp\\");
  session.SetPrivateDir("");
  EXPECT_EQ(session.GetPrivateDir(), session.StartupDir());
}

}  // namespace
}  // namespace dorv

#include "engine/Engine.h"

namespace dorv {
namespace {

TEST(EngineTest, DefaultSessionOnlyWhileStarted) {
  StopEngine();
  try {
    DefaultSession();
    FAIL() << "no error";
  } catch (const EDorvEngineError& e) {
    EXPECT_EQ(e.Message, "Dorv Engine Error # 10758 The database engine is not initialized");
  }
  StartEngine();
  TDataSession& session = DefaultSession();
  StartEngine();  // a second start changes nothing
  EXPECT_EQ(&DefaultSession(), &session);
  StopEngine();
  EXPECT_FALSE(EngineStarted());
}

}  // namespace
}  // namespace dorv

#include <fstream>

#include "engine/storage/Encryption.h"

namespace dorv {
namespace {

TEST(EngineTest, EncryptionKeyComesFromTheSettingsFile) {
  const std::string path = std::string(DORV_BINARY_DIR) + "/engine-settings-test.ini";
  ClearEncryptionKey();
  // A missing file is no error and leaves no cipher; a present key of the wrong length, as below,
  // throws.
  LoadEngineSettings(path + ".missing");
  EXPECT_EQ(ConfiguredCipher(), nullptr);
  {
    std::ofstream out(path);
    out << "[engine]\nEncryptionKey = " << std::string(64, 'a') << "\n";
  }
  LoadEngineSettings(path);
  EXPECT_NE(ConfiguredCipher(), nullptr);
  {
    std::ofstream out(path);
    out << "[engine]\nEncryptionKey = 1234\n";
  }
  EXPECT_THROW(LoadEngineSettings(path), Exception);
  ClearEncryptionKey();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace dorv
