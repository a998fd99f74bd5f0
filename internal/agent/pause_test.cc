/*
 * Tests the pause state through its public calls, and the metrics' pause clock with made-up times.
 * The first test reads the log from captured stderr, since which lines are printed, and how many,
 * is part of what it checks. The second uses a real thread and short real delays for the waits.
 * The last passes every time point in, so its sums are exact and need no sleeping.
 */
#include "internal/agent/pause.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/metrics/metrics.h"

namespace talvoro::agent {
namespace {

// The log's messages, without their time stamps.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t at = 0;
  // The text "a\nb\n" gives "a" and "b": after the last newline at equals the size, so no empty
  // message is added.
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::regex_replace(text.substr(at, end - at), stamp, ""));
    at = end + 1;
  }
  return out;
}

PauseReason Reason(std::string line) { return PauseReason{std::move(line), std::nullopt}; }

// Paused while any reason holds; the owner's reason is the one shown while
// it is set; one line when the pause begins, when the reason in force
// changes, and at the resume.
TEST(PauseStateTest, ReasonsCombineAndTheOwnersWins) {
  // Declared before the state, which keeps a pointer to it and so must be destroyed first.
  metrics::Metrics m;
  PauseState state(&m);
  ::testing::internal::CaptureStderr();
  state.SetPauseReason(PauseSource::kSchedule, Reason("paused: schedule (until Mon 22:00)"));
  EXPECT_TRUE(state.paused());
  EXPECT_TRUE(m.pause.paused());
  state.SetPauseReason(PauseSource::kOwner, Reason("paused by the owner"));
  state.SetPauseReason(PauseSource::kGpu, Reason("paused: GPU 0 at 86 °C, limit 80 °C"));
  EXPECT_EQ(state.InForce()->line, "paused by the owner");
  // The schedule's end does not resume a node its owner paused.
  state.SetPauseReason(PauseSource::kSchedule, std::nullopt);
  state.SetPauseReason(PauseSource::kGpu, std::nullopt);
  EXPECT_TRUE(state.paused());
  // Set while the owner's reason still holds, so clearing that one hands over to the back-off with
  // no "resumed" in between.
  state.SetPauseReason(PauseSource::kBackOff, Reason("paused: backing off"));
  state.SetPauseReason(PauseSource::kOwner, std::nullopt);
  EXPECT_TRUE(state.paused());
  state.SetPauseReason(PauseSource::kBackOff, std::nullopt);
  EXPECT_FALSE(state.paused());
  EXPECT_FALSE(m.pause.paused());
  // Clearing what is not set says nothing.
  state.SetPauseReason(PauseSource::kGpu, std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Nine calls give four lines: those that leave the reason in force as it was, such as the GPU's
  // under the owner's, print nothing.
  EXPECT_EQ(Messages(log), (std::vector<std::string>{"paused: schedule (until Mon 22:00)",
                                                     "paused by the owner",
                                                     "paused: backing off", "resumed"}))
      << log;
  EXPECT_FALSE(state.snapshot().since);
}

TEST(PauseStateTest, SnapshotAndWaits) {
  PauseState state;
  ::testing::internal::CaptureStderr();
  const auto until = std::chrono::system_clock::now() + std::chrono::hours(2);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.SetPauseReason(PauseSource::kSchedule, PauseReason{"paused: schedule", until});
  });
  // Without a deadline only the setter's change can end this wait; if that came first, the call
  // returns at once.
  EXPECT_TRUE(state.WaitChange(false, PauseState::Clock::time_point::max()));
  setter.join();
  const auto snap = state.snapshot();
  EXPECT_TRUE(snap.paused);
  ASSERT_EQ(snap.reasons.size(), 1u);
  EXPECT_EQ(snap.reasons[0].source, PauseSource::kSchedule);
  EXPECT_EQ(snap.reasons[0].reason.until, until);
  EXPECT_TRUE(snap.since);
  EXPECT_FALSE(snap.in_effect);

  std::vector<bool> heard;
  state.OnEffect([&](bool in_effect) { heard.push_back(in_effect); });
  state.SetInEffect(true);
  // The repeated value is no change, so the listener hears true only once.
  state.SetInEffect(true);
  state.SetInEffect(false);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));

  // A wait that nothing changes ends at its deadline; Close ends every wait.
  EXPECT_TRUE(state.WaitChange(true, PauseState::Clock::now() + std::chrono::milliseconds(20)));
  state.Close();
  // The node is still paused and there is no deadline, so only the earlier Close lets this return;
  // the result is still the paused state.
  EXPECT_TRUE(state.WaitChange(true, PauseState::Clock::time_point::max()));
  (void)::testing::internal::GetCapturedStderr();
}

TEST(PauseTimeTest, CountsEveryPauseUpToNow) {
  metrics::PauseTime t;
  const auto t0 = metrics::PauseTime::Clock::now();
  using std::chrono::seconds;
  t.Set(true, t0);
  t.Set(true, t0 + seconds(1));  // no change
  // The pause still open counts from t0, not from the repeated Set at 1 s, which would give 1.0.
  EXPECT_DOUBLE_EQ(t.seconds(t0 + seconds(2)), 2.0);
  t.Set(false, t0 + seconds(3));
  // Closed at 3 s, so the 7 s after it add nothing.
  EXPECT_DOUBLE_EQ(t.seconds(t0 + seconds(10)), 3.0);
  t.Set(true, t0 + seconds(10));
  // The 3 s of the first pause plus 1 s of the one begun at 10 s.
  EXPECT_DOUBLE_EQ(t.seconds(t0 + seconds(11)), 4.0);
  EXPECT_TRUE(t.paused());
}

}  // namespace
}  // namespace talvoro::agent
