#include "platform/os/Check.h"

#include <gtest/gtest.h>

namespace {

int Bump(int& count) { return ++count; }

#ifdef DORV_CHECK_INVARIANTS

TEST(CheckDeathTest, BrokenRuleAbortsNamingTheConditionAndPlace) {
  int count = 0;
  EXPECT_DEATH(DORV_DCHECK(Bump(count) == 0),
               "DORV_DCHECK failed: Bump\\(count\\) == 0 at .*CheckTest\\.cpp:[0-9]+");
}

TEST(CheckTest, KeptRuleEvaluatesOnceAndGoesOn) {
  int count = 0;
  DORV_DCHECK(Bump(count) == 1);
  EXPECT_EQ(count, 1);
}

#else

TEST(CheckTest, ReleaseBuildNeitherEvaluatesNorAborts) {
  int count = 0;
  DORV_DCHECK(Bump(count) == 0);  // false if it ran: it must not run
  EXPECT_EQ(count, 0);
}

#endif

}  // namespace
