// nvidia-smi's answer read, and the GPU limits judged on it.
#include "internal/agent/gpu_limits.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvoro::agent {
namespace {

// Readings are compared whole, through the defaulted operator== of GpuReading. Exact equality of
// doubles holds here because from_chars and the compiler both round the same decimal text, such as
// 30.52, to the nearest double.
TEST(GpuReadingsTest, Parse) {
  const auto gpu = [](int64_t i, std::optional<double> t, std::optional<double> p,
                      std::optional<double> l) { return GpuReading{i, t, p, l}; };
  // The failing rows each reach a different check or input shape: "[N/A]" is accepted as a value
  // but not as an index, "nan" is read as a number and then refused, and the driver's failure
  // text, a line with one field, discards the good line before it.
  const struct {
    const char* text;
    std::optional<std::vector<GpuReading>> gpus;  // nullopt: an error
  } cases[] = {
      {"0, 45, 30.52, 250.00\n", std::vector{gpu(0, 45, 30.52, 250)}},
      {"0, 86, 120.1, 250.00\n1, 40, 20.00, 300.00\n",
       std::vector{gpu(0, 86, 120.1, 250), gpu(1, 40, 20, 300)}},
      // What a GPU does not report is absent, whichever way it says so.
      {"0, 51, [N/A], [N/A]\n", std::vector{gpu(0, 51, std::nullopt, std::nullopt)}},
      {"0, [Not Supported], 12.5, [Unknown Error]\r\n",
       std::vector{gpu(0, std::nullopt, 12.5, std::nullopt)}},
      {"0,60,,\n", std::vector{gpu(0, 60, std::nullopt, std::nullopt)}},
      // Blank lines and a missing last line feed are fine.
      {"\n0, 45, 30, 250\n\n", std::vector{gpu(0, 45, 30, 250)}},
      {"3, 45, 30, 250", std::vector{gpu(3, 45, 30, 250)}},
      // Anything else fails the whole answer.
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"0, 45, 30\n", std::nullopt},
      {"0, 45, 30, 250, 1\n", std::nullopt},
      {"0, 45 C, 30, 250\n", std::nullopt},
      {"[N/A], 45, 30, 250\n", std::nullopt},
      {"-1, 45, 30, 250\n", std::nullopt},
      {"0.5, 45, 30, 250\n", std::nullopt},
      {"0, nan, 30, 250\n", std::nullopt},
      {"0, 45, 30, 250\nNVIDIA-SMI has failed because it couldn't communicate with the driver\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parseGpuReadings(c.text);
    if (c.gpus) {
      // ASSERT and not EXPECT, since the next line dereferences got and needs it to hold a value.
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.gpus) << c.text;
    } else {
      // Just the failure is checked, so the wording of the parser's errors can change without
      // touching this table.
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// Pins the column order that parseGpuReadings relies on: swapping two columns here would still
// parse, with temperatures taken for watts.
TEST(GpuReadingsTest, Command) {
  const auto cmd = gpuQueryCommand();
  EXPECT_EQ(cmd.program, "nvidia-smi");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{
                          "--query-gpu=index,temperature.gpu,power.draw,power.limit",
                          "--format=csv,noheader,nounits"}));
  // The answer is read from standard output, so the command has to ask for it to be kept.
  EXPECT_TRUE(cmd.capture_stdout);
}

// Each row puts the same readings to both functions, which shows the band between them: at 80 °C
// with a limit of 80 a GPU is not over, yet not well under.
TEST(GpuLimitsTest, OverAndWellUnder) {
  // The last member, the GPU's own power limit, is fixed at 250 because neither function looks at
  // it; the limits that count are those in GpuLimits.
  const auto gpu = [](int64_t i, std::optional<double> t, std::optional<double> p) {
    return GpuReading{i, t, p, 250};
  };
  // A limit of 0 switches its check off: 900 W does not matter beside {80, 0}, nor 99 °C beside
  // {0, 250}. The messages name the index from the reading, not the place in the list, so GPU 2 is
  // reported from a list of one.
  const struct {
    GpuLimits limits;
    std::vector<GpuReading> gpus;
    std::optional<std::string> over;
    bool well_under;
  } cases[] = {
      {{80, 0}, {gpu(0, 86, 100)}, "paused: GPU 0 at 86 \u00b0C, limit 80 \u00b0C", false},
      {{80, 0}, {gpu(0, 80, 100)}, std::nullopt, false},   // at the limit is not over
      {{80, 0}, {gpu(0, 75, 100)}, std::nullopt, true},  // 5 °C under
      {{80, 0}, {gpu(0, 75.4, 900)}, std::nullopt, false},
      {{80, 0}, {gpu(0, 40, 100), gpu(1, 85.6, 100)},
       "paused: GPU 1 at 86 \u00b0C, limit 80 \u00b0C", false},
      {{0, 250}, {gpu(2, 99, 312.4)}, "paused: GPU 2 drawing 312 W, limit 250 W", false},
      {{0, 250}, {gpu(2, 99, 225)}, std::nullopt, true},   // 10% under
      {{0, 250}, {gpu(2, 99, 226)}, std::nullopt, false},
      {{80, 250}, {gpu(0, 70, 300)}, "paused: GPU 0 drawing 300 W, limit 250 W", false},
      // Values a GPU does not report neither pause nor hold a pause.
      {{80, 250}, {gpu(0, std::nullopt, std::nullopt)}, std::nullopt, true},
      {{0, 0}, {gpu(0, 120, 900)}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Takes gpus[0] unchecked, so a row needs at least one GPU; -1 in the trace stands for a
    // temperature not reported.
    SCOPED_TRACE(testing::Message() << c.limits.max_temp_c << " °C, " << c.limits.max_power_watts
                                    << " W, first GPU " << c.gpus[0].temp_c.value_or(-1));
    EXPECT_EQ(gpuOverLimit(c.gpus, c.limits), c.over);
    EXPECT_EQ(gpusWellUnder(c.gpus, c.limits), c.well_under);
  }
}

}  // namespace
}  // namespace talvoro::agent
