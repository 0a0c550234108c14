// The soak's proof that nothing was lost: the simulator's first channel is set to grow by
// exactly one step a measurement, so the value of each measurement line, divided by the step,
// numbers it. Every reader (the application's poll, each data client, the MQTT subscriber)
// counts its lines with this and must see the numbers one after the other, up to the last one
// the application read.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace vq::soak {

struct TCount {
  double step = 1000;
  long long lines = 0, counted = 0, gaps = 0, first = -1, last = -1;
  bool restarted = false;

  // A measurement line: four digits below 7000, then the counting channel.
  void Take(std::string_view line) {
    ++lines;
    // A new interval (7020) starts the phases from zero again: not a loss.
    if (line.rfind("7020", 0) == 0) restarted = true;
    if (line.size() < 6 || line[4] != ';' || line[0] >= '7') return;
    std::string_view field = line.substr(5);
    field = field.substr(0, field.find(';'));
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    double value = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), value).ec != std::errc()) return;
    const long long n = std::llround(value / step);
    if (restarted) {
      // The numbers start again: the run is judged from here.
      first = n;
      counted = 0;
    } else if (counted > 0 && n != last + 1) {
      ++gaps;
    }
    restarted = false;
    if (first < 0) first = n;
    last = n;
    ++counted;
  }
  void Print(const char* what) const {
    std::printf("%s lines=%lld counted=%lld gaps=%lld first=%lld last=%lld\n", what, lines, counted, gaps, first, last);
    std::fflush(stdout);
  }
  // Every number from the first (after the last new interval) to the last, each once.
  bool Whole() const { return counted > 0 && gaps == 0 && last - first + 1 == counted; }
};

}  // namespace vq::soak
