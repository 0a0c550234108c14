// Test helper: report hooks that write down what the conversion told the source.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "reports/report_hooks.hpp"

namespace vq::test {

class RecordingHooks : public TVQ_ReportHooks {
 public:
  std::vector<std::string> calls;
  std::string dataFlowMessage;  // what CheckDataFlow answers
  std::string fhrLine;          // what FHRLine answers
  bool deliverMeasurements = true;

  // The calls so far as one text, "a, b, c", and forget them.
  std::string Take() {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : ", ") + c;
    calls.clear();
    return out;
  }

  void TimeStampReceived(std::uint16_t code, std::uint32_t value) override {
    calls.push_back("stamp " + Hex(code) + " " + std::to_string(value));
  }
  bool MeasurementReceived() override {
    calls.push_back("measurement");
    return deliverMeasurements;
  }
  std::string CheckDataFlow() override {
    calls.push_back("check");
    return dataFlowMessage;
  }
  void RestartChecks(std::string_view) override { calls.push_back("restart"); }
  void LostData() override { calls.push_back("lost"); }
  void ReSync() override { calls.push_back("resync"); }
  void ReferenceClockError(bool set) override { calls.push_back(set ? "refclock set" : "refclock clear"); }
  void VersionReceived(std::string_view) override { calls.push_back("version"); }
  void RepeatedData(std::uint16_t code, std::uint32_t value) override {
    calls.push_back("repeat " + Hex(code) + " " + std::to_string(value));
  }
  std::string FHRLine(std::span<const std::uint8_t> data) override {
    calls.push_back("fhr " + std::to_string(data.size()));
    return fhrLine;
  }

 private:
  static std::string Hex(std::uint16_t code) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X", code);
    return buffer;
  }
};

}  // namespace vq::test
