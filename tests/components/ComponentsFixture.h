#pragma once
// Shared fixture of the session and database component tests: the components (and so the
// engine) start fresh for every test.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "components/Components.h"
#include "components/DorvDatabase.h"
#include "components/DorvSession.h"
#include "components/SessionList.h"
#include "engine/Engine.h"
#include "engine/base/EngineError.h"
#include "platform/components/Component.h"

namespace dorv::testing {

class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override { StartComponents(); }
  void TearDown() override {
    StopComponents();
    StopEngine();
  }
};

// A table component as the dataset layer will have it: it names its session and can be closed.
class FakeTable : public TComponent, public TDorvDataSetLink {
 public:
  explicit FakeTable(TComponent* owner) : TComponent(owner) { NotifyInserted(); }
  const std::string& DataSetSessionName() const override { return sessionName; }
  void SetDataSetSessionName(const std::string& name) override { sessionName = name; }
  void CloseDataSet() override {
    if (onClose) onClose(this);
    if (database) {
      database->RemoveDataSet(this);
      database->Session()->CloseDatabase(*database);
      database = nullptr;
    }
  }
  // Binds to a database the way an opening dataset does.
  void Open(TDorvSession& session, const std::string& databaseName) {
    database = &session.OpenDatabase(databaseName, Owner());
    database->AddDataSet(this);
  }

  std::string sessionName;
  TDorvDatabase* database = nullptr;
  std::function<void(FakeTable*)> onClose;
};

// The message of the EDatabaseError `action` raises, or "(none)".
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EDatabaseError& e) {
    return e.Message;
  }
  return "(none)";
}

}  // namespace dorv::testing
