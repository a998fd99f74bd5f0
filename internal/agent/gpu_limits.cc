/*
 * Turns the CSV text of nvidia-smi into readings and judges them against the owner's limits. The
 * order of the queried columns is the order in which the parser assigns fields, so the two change
 * together. The two judgements use different thresholds and leave a band between them where a GPU
 * is neither over nor well under. An absent value stays an empty optional throughout, and both
 * judgements pass over it.
 */
#include "internal/agent/gpu_limits.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "internal/format/format.h"

namespace talvoro::agent {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A number, or absent for "[N/A]" and the like; an error for anything else.
Result<std::optional<double>> field(std::string_view text) {
  text = trim(text);
  if (text.empty() || (text.front() == '[' && text.back() == ']')) return std::optional<double>();
  double value = 0;
  // from_chars stops at the first character it cannot use, so "45 C" is caught by comparing end
  // with the end of the text. It also accepts "nan" and "inf", which the isfinite test turns away.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return Fail(Error("not a number: " + format::Quote(std::string(text))));
  }
  return std::optional<double>(value);
}

// For messages only: 85.6 reads as 86, while the limits are compared with the unrounded value.
std::string whole(double v) { return std::to_string(static_cast<int64_t>(std::lround(v))); }

}  // namespace

platform::Command gpuQueryCommand() {
  return platform::Command{
      "nvidia-smi",
      {"--query-gpu=index,temperature.gpu,power.draw,power.limit",
       "--format=csv,noheader,nounits"},
      true};
}

Result<std::vector<GpuReading>> parseGpuReadings(std::string_view text) {
  std::vector<GpuReading> gpus;
  int line_no = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a line feed nl is npos, and substr then takes all that is left. The trim also drops
    // the carriage return of a CRLF line end.
    const std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank lines are counted before they are skipped, so the number in an error matches the line
    // in the raw output.
    ++line_no;
    if (line.empty()) continue;
    std::vector<std::string_view> fields;
    for (std::string_view rest = line;;) {
      const auto comma = rest.find(',');
      // Pushed before the test for the last comma, so empty fields count: "0,60,," gives four, the
      // last two empty.
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    const auto at = [&](const std::string& why) {
      return Error("nvidia-smi line " + std::to_string(line_no) + ": " + why);
    };
    if (fields.size() != 4) {
      return Fail(at(std::to_string(fields.size()) + " fields, not 4"));
    }
    GpuReading gpu;
    auto index = field(fields[0]);
    if (!index) return Fail(at(index.error().message()));
    // Unlike the other fields, the index may not be absent, and it must be whole before the cast
    // below, which would cut 0.5 down to 0.
    if (!*index || **index < 0 || **index != std::floor(**index)) {
      return Fail(at("no GPU index"));
    }
    gpu.index = static_cast<int64_t>(**index);
    std::optional<double>* values[] = {&gpu.temp_c, &gpu.power_w, &gpu.power_limit_w};
    for (std::size_t i = 0; i < 3; ++i) {
      auto v = field(fields[i + 1]);
      if (!v) return Fail(at(v.error().message()));
      *values[i] = *v;
    }
    gpus.push_back(gpu);
  }
  if (gpus.empty()) return Fail(Error("nvidia-smi reported no GPU"));
  return gpus;
}

std::optional<std::string> gpuOverLimit(const std::vector<GpuReading>& gpus,
                                        const GpuLimits& limits) {
  // List order decides, and temperature comes before power within one GPU: a first GPU over its
  // power limit is reported even if a second is too hot.
  for (const auto& g : gpus) {
    if (limits.max_temp_c > 0 && g.temp_c && *g.temp_c > static_cast<double>(limits.max_temp_c)) {
      return "paused: GPU " + std::to_string(g.index) + " at " + whole(*g.temp_c) +
             " \u00b0C, limit " + std::to_string(limits.max_temp_c) + " \u00b0C";
    }
    if (limits.max_power_watts > 0 && g.power_w &&
        *g.power_w > static_cast<double>(limits.max_power_watts)) {
      return "paused: GPU " + std::to_string(g.index) + " drawing " + whole(*g.power_w) +
             " W, limit " + std::to_string(limits.max_power_watts) + " W";
    }
  }
  return std::nullopt;
}

// With a limit of 80 °C, a GPU at 78 is not over but not well under either, so a caller that
// pauses on one answer and resumes on the other does not flip around the limit. An empty list
// counts as well under.
bool gpusWellUnder(const std::vector<GpuReading>& gpus, const GpuLimits& limits) {
  for (const auto& g : gpus) {
    if (limits.max_temp_c > 0 && g.temp_c &&
        *g.temp_c > static_cast<double>(limits.max_temp_c) - 5) {
      return false;
    }
    // Only a value above 90% of the limit fails: with 250 W, 225 passes and 226 does not.
    if (limits.max_power_watts > 0 && g.power_w &&
        *g.power_w > static_cast<double>(limits.max_power_watts) * 0.9) {
      return false;
    }
  }
  return true;
}

}  // namespace talvoro::agent
