// What the report conversion tells the source while it turns reports into lines:
// time stamps and measurements for the data-flow checks, restarts, the card's states.
#pragma once

#include "reports/report_hooks.hpp"
#include "source/source_item.hpp"

namespace vq {

class TSourceItem::Hooks : public TVQ_ReportHooks {
 public:
  explicit Hooks(TSourceItem& source) : FSource(source) {}

  void TimeStampReceived(std::uint16_t code, std::uint32_t value) override;
  bool MeasurementReceived() override;
  std::string CheckDataFlow() override;
  void RestartChecks(std::string_view reason) override;
  void LostData() override;
  void ReSync() override;
  void ReferenceClockError(bool set) override;
  void VersionReceived(std::string_view line) override;
  void RepeatedData(std::uint16_t code, std::uint32_t value) override;
  std::string FHRLine(std::span<const std::uint8_t> data) override;

 private:
  TSourceItem& FSource;
};

}  // namespace vq
