/*
 * Checks ownership, naming and loading of components through a probe that logs insertions, load
 * calls and its own destruction. The tests compare the log's order, so they clear it once set-up
 * entries no longer matter.
 */
#include "platform/components/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorv {
namespace {

// Records what it is told and when it is freed.
class Probe : public TComponent {
 public:
  // The name is still empty here; the owner's other components are notified, not the new one
  // itself.
  Probe(TComponent* owner, std::vector<std::string>& log) : TComponent(owner), log_(log) { NotifyInserted(); }
  ~Probe() override { log_.push_back("free " + Name()); }
  void Notification(TComponent* component, bool inserted) override {
    if (inserted) log_.push_back(Name() + " sees insert");
    (void)component;
  }

 protected:
  void Loaded() override { log_.push_back("loaded " + Name()); }

 private:
  // Held by reference, so the log must be declared before the owner that frees the probes.
  std::vector<std::string>& log_;
};

TEST(ComponentTest, OwnerFreesOwnedComponentsLastFirst) {
  std::vector<std::string> log;
  {
    TComponent owner;
    (new Probe(&owner, log))->SetName("A");
    auto* b = new Probe(&owner, log);
    b->SetName("B");
    (new Probe(b, log))->SetName("C");
    EXPECT_EQ(owner.ComponentCount(), 2u);
    EXPECT_EQ(owner.FindComponent("b"), b);
    EXPECT_THROW(b->SetName("a"), EComponentError);
    log.clear();
  }
  // B's destructor body logs before its base class frees C, hence B, C, then the older A.
  EXPECT_EQ(log, (std::vector<std::string>{"free B", "free C", "free A"}));
}

TEST(ComponentTest, InsertNotifiesTheOtherComponentsAndLoadingCallsLoaded) {
  std::vector<std::string> log;
  TComponent owner;
  owner.BeginLoad();
  auto* a = new Probe(&owner, log);
  a->SetName("A");
  EXPECT_TRUE(a->Loading());  // made while its owner is read
  auto* b = new Probe(&owner, log);
  b->SetName("B");
  EXPECT_EQ(log, (std::vector<std::string>{"A sees insert"}));
  log.clear();
  owner.EndLoad();
  EXPECT_FALSE(a->Loading());
  EXPECT_EQ(log, (std::vector<std::string>{"loaded A", "loaded B"}));
  delete a;
  EXPECT_EQ(owner.ComponentCount(), 1u);
}

}  // namespace
}  // namespace dorv
