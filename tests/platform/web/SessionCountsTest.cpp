// What the session list counts for the metrics as it admits new sessions: a client's own
// session ended for its new one (quota), another's ended to make room (evicted), and the
// refusals at the session caps and at the memory cap.
#include <gtest/gtest.h>

#include "platform/web/Session.h"

namespace dorv {
namespace {

TEST(SessionCounts, CountWhatAdmissionEndsAndRefuses) {
  TWebSessionList list;
  TWebSessionCounts counts;
  list.SetCounts(&counts);
  TWebSessionLimits limits;
  limits.MaxSessions = 2;
  limits.MaxSessionsPerClient = 1;

  TWebSession* a = list.CreateLocked(limits, "x");
  ASSERT_NE(a, nullptr);
  list.Unlock(a);
  TWebSession* b = list.CreateLocked(limits, "x");  // a ends: x's quota
  ASSERT_NE(b, nullptr);
  list.Unlock(b);
  TWebSession* c = list.CreateLocked(limits, "y");
  ASSERT_NE(c, nullptr);
  list.Unlock(c);
  TWebSession* d = list.CreateLocked(limits, "z");  // b or c ends: the cap of 2
  ASSERT_NE(d, nullptr);
  TWebAdmission outcome = TWebAdmission::Admitted;
  EXPECT_EQ(list.CreateLocked(limits, "z", &outcome), nullptr);  // z's one session is in use
  EXPECT_EQ(outcome, TWebAdmission::ClientFull);
  EXPECT_EQ(counts.EndedQuota.load(), 1u);
  EXPECT_EQ(counts.EndedEvicted.load(), 1u);
  EXPECT_EQ(counts.RefusedCap.load(), 1u);
  EXPECT_EQ(counts.RefusedMemory.load(), 0u);
  list.Unlock(d);

  TWebSessionList memoryList;
  TWebSessionCounts memoryCounts;
  memoryList.SetCounts(&memoryCounts);
  TWebSessionLimits memory;
  memory.MaxMemory = 100;
  TWebSession* e = memoryList.CreateLocked(memory, "m");
  ASSERT_NE(e, nullptr);
  memoryList.SetSessionMemory(e, 80);
  EXPECT_EQ(memoryList.CreateLocked(memory, "n", &outcome), nullptr);  // 80 + 80 > 100, e in use
  EXPECT_EQ(outcome, TWebAdmission::ServerFull);
  EXPECT_EQ(memoryCounts.RefusedMemory.load(), 1u);
  EXPECT_EQ(memoryCounts.RefusedCap.load(), 0u);
  memoryList.Unlock(e);
}

}  // namespace
}  // namespace dorv
