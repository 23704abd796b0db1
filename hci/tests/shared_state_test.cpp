// The shared data's monitor flag: claimed by one process at a time, and the
// module states given their load value once, on a fresh section.
#include <gtest/gtest.h>

#include "shared_state.h"
#include "test_machine.h"

namespace {

TEST(SharedState, AFreshSectionGetsItsLoadStatesAndTheFlagIsClaimedOnce) {
  testing_machine::TestMachine machine;
  SharedEccState shared{};  // as the platform hands a new section over
  SharedEccGuard first;
  ASSERT_TRUE(first.Open(&shared));
  for (uint8_t state : shared.module_state) EXPECT_EQ(state, kModuleNotMonitored);

  shared.module_state[3] = 3;  // the monitor's work is kept by later opens
  SharedEccGuard second;
  ASSERT_TRUE(second.Open(&shared));
  EXPECT_EQ(shared.module_state[3], 3);
  EXPECT_EQ(shared.module_state[0], kModuleNotMonitored);

  EXPECT_TRUE(first.ClaimMonitor());
  EXPECT_FALSE(second.ClaimMonitor());
  EXPECT_EQ(second.GetMonitorFlag(), 1u);
  first.ReleaseMonitor();
  EXPECT_EQ(second.GetMonitorFlag(), 0u);
  EXPECT_TRUE(second.ClaimMonitor());
  second.ReleaseMonitor();

  SharedEccGuard without_section;
  EXPECT_FALSE(without_section.Open(nullptr));
  EXPECT_FALSE(without_section.ClaimMonitor());
}

}  // namespace
