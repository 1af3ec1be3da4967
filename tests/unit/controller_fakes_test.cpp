// The test clock must agree with the calendar, or every time rule tested
// with it would be tested against a wrong reference.
#include <gtest/gtest.h>

#include "FakeClock.h"

TEST(FakeClock, EuropeanZoneWithDaylightSaving) {
    fakes::FakeClock clock;
    struct tm lt {};
    // 2026-01-15 12:00 UTC is 13:00 CET, a Thursday
    ASSERT_TRUE(clock.ToLocal(fakes::UtcSeconds(2026, 1, 15, 12), lt));
    EXPECT_EQ(lt.tm_hour, 13);
    EXPECT_EQ(lt.tm_wday, 4);
    EXPECT_EQ(lt.tm_isdst, 0);
    // 2026-07-01 12:00 UTC is 14:00 CEST
    ASSERT_TRUE(clock.ToLocal(fakes::UtcSeconds(2026, 7, 1, 12), lt));
    EXPECT_EQ(lt.tm_hour, 14);
    EXPECT_EQ(lt.tm_isdst, 1);
    // change days of 2026: 29 March and 25 October at 01:00 UTC
    EXPECT_FALSE(clock.IsDst(fakes::UtcSeconds(2026, 3, 29, 0, 59, 59)));
    EXPECT_TRUE(clock.IsDst(fakes::UtcSeconds(2026, 3, 29, 1)));
    EXPECT_TRUE(clock.IsDst(fakes::UtcSeconds(2026, 10, 25, 0, 59, 59)));
    EXPECT_FALSE(clock.IsDst(fakes::UtcSeconds(2026, 10, 25, 1)));
}

TEST(FakeClock, LocalMidnightRoundTrip) {
    fakes::FakeClock clock;
    clock.SetLocal(2026, 7, 1, 1, 0);
    EXPECT_EQ(clock.Now(), fakes::UtcSeconds(2026, 6, 30, 23));
    struct tm lt {};
    clock.ToLocal(clock.Now(), lt);
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    EXPECT_EQ(clock.FromLocal(lt), fakes::UtcSeconds(2026, 6, 30, 22));
}
