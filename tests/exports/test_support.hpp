// Scratch folders, file reading and the reading of numbered card streams for the export tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline std::filesystem::path ScratchFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (auto& c : name)
    if (c == '/' || c == '\\') c = '_';
  const auto dir = std::filesystem::temp_directory_path() / "vq-export-tests" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What one source read from an emulated card: its lines, the results other than 1 with their
// texts, and a check that value 0 of its measurements (the card user's counter) went up by the
// same step each time: a lost, repeated or foreign measurement breaks the step.
struct TStream {
  std::vector<std::string> lines;
  std::vector<std::pair<int32_t, std::string>> replies;
  long long measurements = 0;
  long long gaps = 0;  // a counter that did not follow the one before
  double last = 0;
  double firstStep = 0;

  void Take(int32_t code, const std::string& text) {
    if (code != 1) replies.emplace_back(code, text);
    if (code != 1 || text.empty()) return;
    lines.push_back(text);
    if (text.size() < 5 || text[4] != ';' || text[0] >= '7') return;
    std::stringstream s(text.substr(5));
    std::string field;
    std::getline(s, field, ';');  // time
    std::getline(s, field, ';');  // value 0
    const double value = std::stod(field);
    if (measurements >= 1) {
      const double step = value - last;
      if (measurements == 1) firstStep = step;
      if (std::abs(step - firstStep) > 1e-6 * std::abs(firstStep) || step == 0) ++gaps;
    }
    last = value;
    ++measurements;
  }
  int Count(int32_t code) const {
    int n = 0;
    for (const auto& r : replies) n += r.first == code ? 1 : 0;
    return n;
  }
  bool HasReply(const std::string& part) const {
    for (const auto& r : replies)
      if (Contains(r.second, part)) return true;
    return false;
  }
  int LinesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  // The replies for a failure message.
  std::string RepliesText() const {
    std::string t;
    for (const auto& r : replies) t += "\n" + std::to_string(r.first) + " " + r.second;
    return t;
  }
};
