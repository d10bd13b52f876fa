#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Runs the check under a fixed zone so that the local conversion is really exercised.
class TimeForms : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_ = old ? old : "";
    hadTZ_ = old != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool hadTZ_ = false;
};

TEST_F(TimeForms, LocalTimeForms) {
  // 2026-10-14 07:12:05 UTC is 09:12:05 in Berlin (summer time).
  base::TimePoint t = std::chrono::sys_days{std::chrono::year{2026} / 10 / 14} +
                      std::chrono::hours(7) + std::chrono::minutes(12) + std::chrono::seconds(5);
  EXPECT_EQ(base::dayForm(t), "14.10. 09:12");
  EXPECT_EQ(base::clockForm(t), "09:12");
  EXPECT_EQ(base::fullForm(t), "14.10.2026 09:12");
  EXPECT_EQ(base::clockSecondsForm(t), "09:12:05");
  // Winter time: one hour ahead of UTC, and the date rolls over.
  base::TimePoint w = std::chrono::sys_days{std::chrono::year{2026} / 12 / 31} +
                      std::chrono::hours(23) + std::chrono::minutes(30);
  EXPECT_EQ(base::fullForm(w), "01.01.2027 00:30");
}

}  // namespace
