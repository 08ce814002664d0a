// The pulse-rate setters MsetHz_1 and MsetHz_2: period and compare values, the started flag,
// the shared period, and the count restart that keeps the pulse train free of gaps.
#include "firmware_fixture.h"
#include "row_name.h"

namespace {

// Pairs a setter with its channel and both compare registers, so that one test body serves X and
// Y. The registers are held by address, so a test reads the value current at the moment of the
// check.
struct Setter {
  const char *name;
  void (*set)(uint16_t);
  uint32_t channel;
  volatile uint32_t *ccr;
  volatile uint32_t *other_ccr;
};
void PrintTo(const Setter &c, std::ostream *os) {
  *os << c.name;
}

const Setter kSetters[] = {
    {"X", MsetHz_1, TIM_CHANNEL_1, &fake_TIM4.CCR1, &fake_TIM4.CCR2},
    {"Y", MsetHz_2, TIM_CHANNEL_2, &fake_TIM4.CCR2, &fake_TIM4.CCR1},
};

// ---------------------------------------------------------------------------------------------
struct RateCase {
  const char *name;
  uint16_t rate;
  uint32_t period;
  uint32_t compare;
};
void PrintTo(const RateCase &c, std::ostream *os) {
  *os << c.name;
}

// The expected period is 3200000 / rate with the fraction dropped, capped at 60000, and the
// compare is half of that, rounded down. Rate 510 gives 6274.5, hence 6274 and 3137; 54 gives
// 59259 and 29629; 53 would give 60377 and is capped. Rate 0 is absent because it is a stop
// request, which kFlagCases covers.
const RateCase kRates[] = {
    {"scan_step_1000", 1000, 3200, 1600},  {"slowest_jog_510", 510, 6274, 3137},
    {"fastest_jog_2550", 2550, 1254, 627}, {"just_under_cap_54", 54, 59259, 29629},
    {"capped_53", 53, 60000, 30000},       {"capped_1", 1, 60000, 30000},
    {"largest_65535", 65535, 48, 24},
};

class SetterRate : public RunningTest,
                   public ::testing::WithParamInterface<std::tuple<Setter, RateCase>> {};

TEST_P(SetterRate, WritesPeriodAndHalfOfItAsCompare) {
  const Setter &s = std::get<0>(GetParam());
  const RateCase &c = std::get<1>(GetParam());
  // Sampled before the call, so the later check compares with whatever the fixture left there and
  // assumes no particular start value.
  const uint32_t other_before = *s.other_ccr;

  s.set(c.rate);

  EXPECT_EQ(fake_TIM4.ARR, c.period);
  // The handle keeps its own copy of the period, which has to follow the register or code reading
  // htim4 would see a stale value.
  EXPECT_EQ(htim4.Init.Period, c.period);
  EXPECT_EQ(*s.ccr, c.compare);
  EXPECT_EQ(*s.other_ccr, other_before) << "only the setter's own compare register";
  EXPECT_TRUE(fake::channel_started(s.channel));
  EXPECT_NE(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, SetterRate,
                         ::testing::Combine(::testing::ValuesIn(kSetters),
                                            ::testing::ValuesIn(kRates)),
                         test_support::RowName());

// ---------------------------------------------------------------------------------------------
// Sequences of requests: which starts and stops reach the driver. The driver itself refuses a
// second start, so a setter that asked again would show up here as a second "start".
struct Request {
  int axis;  // 1 = MsetHz_1 (X), 2 = MsetHz_2 (Y)
  uint16_t rate;
};

struct FlagCase {
  const char *name;
  std::vector<Request> requests;
  Strings driver_calls;
  bool x_running;
  bool y_running;
};
void PrintTo(const FlagCase &c, std::ostream *os) {
  *os << c.name;
}

// Each request acts on the state left by the one before it. In flags_are_per_setter both axes
// start, X stops, and the last request retunes Y while it still runs, so no second "start Y" is
// expected.
const FlagCase kFlagCases[] = {
    {"zero_on_stopped_channel_still_stops", {{1, 0}}, {"stop X"}, false, false},
    {"first_rate_starts", {{1, 1000}}, {"start X"}, true, false},
    {"running_channel_not_started_again",
     {{1, 1000}, {1, 2000}, {1, 2000}},
     {"start X"},
     true,
     false},
    {"stop_then_restart",
     {{1, 1000}, {1, 0}, {1, 510}},
     {"start X", "stop X", "start X"},
     true,
     false},
    {"every_zero_request_stops",
     {{2, 700}, {2, 0}, {2, 0}},
     {"start Y", "stop Y", "stop Y"},
     false,
     false},
    {"flags_are_per_setter",
     {{1, 1000}, {2, 1000}, {1, 0}, {2, 510}},
     {"start X", "start Y", "stop X"},
     false,
     true},
};

class SetterFlag : public RunningTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(SetterFlag, StartsOnlyStoppedChannelsAndStopsOnEveryZero) {
  const FlagCase &c = GetParam();
  for (const Request &r : c.requests) {
    (r.axis == 1 ? MsetHz_1 : MsetHz_2)(r.rate);
  }
  EXPECT_EQ(Actions(), c.driver_calls);
  EXPECT_EQ(fake::channel_started(TIM_CHANNEL_1), c.x_running);
  EXPECT_EQ(fake::channel_started(TIM_CHANNEL_2), c.y_running);
  // The enable bits in the timer register are compared as well as the fake's own record of started
  // channels.
  EXPECT_EQ((fake_TIM4.CCER & TIM_CCER_CC1E_Msk) != 0u, c.x_running);
  EXPECT_EQ((fake_TIM4.CCER & TIM_CCER_CC2E_Msk) != 0u, c.y_running);
}

INSTANTIATE_TEST_SUITE_P(Sequences, SetterFlag, ::testing::ValuesIn(kFlagCases),
                         test_support::RowName());

// ---------------------------------------------------------------------------------------------
TEST_F(RunningTest, RetuningOneAxisSetsTheSharedPeriodButNotTheOtherCompare) {
  // Both channels count against the one ARR, so the later call decides it: 3200000 / 2550 gives
  // 1254, replacing the 3200 written for X.
  MsetHz_1(1000);
  MsetHz_2(2550);

  EXPECT_EQ(fake_TIM4.ARR, 1254u);
  EXPECT_EQ(fake_TIM4.CCR1, 1600u) << "X keeps the compare value its own setter wrote";
  EXPECT_EQ(fake_TIM4.CCR2, 627u);
  EXPECT_TRUE(fake::channel_started(TIM_CHANNEL_1));
}

// ---------------------------------------------------------------------------------------------
// A period written below the running count would only apply after a run to 65535 and a wrap:
// the setter restarts the count with an update event, after both registers are written.
struct RestartCase {
  const char *name;
  uint16_t running_rate;  // 0: the channel is stopped (and the counter frozen) beforehand
  uint32_t counter;
  uint16_t rate;
  bool restarts;
};
void PrintTo(const RestartCase &c, std::ostream *os) {
  *os << c.name;
}

// The count restarts only when it is strictly greater than the new period. At rate 1000 the period
// is 3200, so 3200 can still match and runs on, while 3201 has missed it. Going from 510 to 2550
// shrinks the period from 6274 to 1254, which puts a count of 5000 past the end.
const RestartCase kRestartCases[] = {
    {"counter_below_new_period", 1000, 100, 1000, false},
    {"counter_at_new_period", 1000, 3200, 1000, false},
    {"counter_past_new_period", 1000, 3201, 1000, true},
    {"retune_to_faster_rate_past_count", 510, 5000, 2550, true},
    {"retune_to_slower_rate", 2550, 1000, 510, false},
    {"start_with_counter_frozen_high", 0, 60000, 1000, true},
    {"start_with_counter_frozen_low", 0, 10, 1000, false},
};

class SetterRestart : public RunningTest,
                      public ::testing::WithParamInterface<std::tuple<Setter, RestartCase>> {};

TEST_P(SetterRestart, RestartsTheCountOnlyWhenItIsPastTheNewPeriod) {
  const Setter &s = std::get<0>(GetParam());
  const RestartCase &c = std::get<1>(GetParam());
  if (c.running_rate != 0) {
    s.set(c.running_rate);
  } else {
    // The counter is shared by both channels, so both are stopped whichever setter is under test.
    MsetHz_1(0);
    MsetHz_2(0);
    ASSERT_EQ(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u) << "both stopped: the counter is frozen";
  }
  // Loaded after the preparing calls, which could themselves have restarted the count. The call
  // log is cleared for the same reason: an event found later must come from the setter call below.
  fake_TIM4.CNT = c.counter;
  fake::clear_calls();

  s.set(c.rate);

  const uint32_t period = fake_TIM4.ARR;
  const auto events = fake::calls_named("HAL_TIM_GenerateEvent");
  if (!c.restarts) {
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(fake_TIM4.CNT, c.counter);
    return;
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[0], TIM_EVENTSOURCE_UPDATE);
  // The fake stores the register values with each event, which lets the test prove the order of
  // the writes and not just their final result.
  EXPECT_EQ(events[0].arr, period) << "period written before the event";
  EXPECT_EQ(s.channel == TIM_CHANNEL_1 ? events[0].ccr1 : events[0].ccr2, period / 2)
      << "compare written before the event";
  EXPECT_EQ(fake_TIM4.CNT, 0u);
  // A preloaded compare value takes effect at an update event, so the event must follow the write
  // for the new value to govern the first restarted period.
  EXPECT_EQ(fake::active_compare(s.channel), period / 2) << "compare value in force at once";
}

INSTANTIATE_TEST_SUITE_P(Counter, SetterRestart,
                         ::testing::Combine(::testing::ValuesIn(kSetters),
                                            ::testing::ValuesIn(kRestartCases)),
                         test_support::RowName());

}  // namespace
