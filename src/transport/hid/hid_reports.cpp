#include "transport/hid/hid_reports.hpp"

#include <algorithm>

#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"

namespace vq {

namespace {

constexpr std::size_t kTextBytes = 16;

// Bytes 2..n-10: where a single input report keeps its data.
std::span<const std::uint8_t> DataArea(std::span<const std::uint8_t> report) {
  return report.subspan(2, report.size() - 11);
}

void TakeCounters(const std::uint8_t* counters, THidLogicalReport& out) {
  out.WriteCounter = wire_bytes::LoadBE32(counters);
  out.ReadCounter = wire_bytes::LoadBE32(counters + 4);
}

// Bytes 1..n-2: what an input report adds to a logical report.
std::string_view Contribution(std::span<const std::uint8_t> report) {
  return wire_bytes::AsText(report.subspan(1, report.size() - 2));
}

}  // namespace

std::vector<std::string> HidCommandChunks(std::string_view command, std::size_t chunkLength) {
  if (command.empty() || command.size() > 255 || chunkLength == 0) return {};
  std::string entry(1, static_cast<char>(command.size()));
  entry += command;
  // Whole chunks only: a tail shorter than a chunk would otherwise wait for the next command.
  entry.resize((entry.size() + chunkLength - 1) / chunkLength * chunkLength, '\0');
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < entry.size(); at += chunkLength) chunks.push_back(entry.substr(at, chunkLength));
  return chunks;
}

std::string HidOutputReport(std::string_view chunk) {
  std::string report(1, '\0');
  report += chunk;
  return report;
}

// 85 xx are the card's own settings and queries; every other command byte from 80 on starts,
// stops or changes a measurement.
bool HidIsMeasurementChange(std::uint8_t commandByte) { return commandByte >= 0x80 && commandByte != 0x85; }

void THidReportAssembler::Reset() {
  FCollected.clear();
  FWanted = 0;
  FReports = 0;
}

THidFeed THidReportAssembler::Feed(std::span<const std::uint8_t> report, THidLogicalReport& out) {
  const std::size_t n = report.size();
  if (n < kHidMinInputReportLength) {
    // Also mid-report: what was collected cannot be completed any more.
    Reset();
    return THidFeed::BadSize;
  }
  if (FWanted != 0) {
    FCollected += Contribution(report);
    ++FReports;
    return FCollected.size() < FWanted ? THidFeed::NeedMore : Finish(out);
  }
  out = THidLogicalReport{};
  out.Length = report[1];
  out.Reports = 1;
  const auto data = DataArea(report);
  const bool zeroData = std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
  if (zeroData && (out.Length == 0 || out.Length == n - 3)) {
    out.Cleared = true;
    out.Full = out.Length == n - 3;
    TakeCounters(&report[n - 9], out);
    return THidFeed::Report;
  }
  if (out.Length < kHidCounterBytes) return THidFeed::BadLength;
  if (out.Length <= n - 3) {
    out.Data.assign(wire_bytes::AsText(data.first(out.Length - kHidCounterBytes)));
    out.Full = out.Length == n - 3;
    TakeCounters(&report[n - 9], out);
    return THidFeed::Report;
  }
  // The length byte and the L bytes it announces, over as many reports as that takes.
  FCollected.assign(Contribution(report));
  FWanted = static_cast<std::size_t>(out.Length) + 1;
  FReports = 1;
  return THidFeed::NeedMore;
}

THidFeed THidReportAssembler::Finish(THidLogicalReport& out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(FCollected.data());
  out = THidLogicalReport{};
  out.Length = bytes[0];
  out.Reports = FReports;
  out.Data = FCollected.substr(1, out.Length - kHidCounterBytes);
  TakeCounters(bytes + FCollected.size() - kHidCounterBytes, out);
  Reset();
  return THidFeed::Report;
}

bool HidCounterUnexpected(std::uint16_t savedReadCounter, const THidLogicalReport& report) {
  if (savedReadCounter == kHidNoCounter) return false;
  const auto before = static_cast<std::uint16_t>(report.ReadCounter - report.Length + kHidCounterBytes);
  return before != savedReadCounter;
}

std::string HidReportText(std::span<const std::uint8_t> report) {
  const std::size_t n = report.size();
  std::string text = "n=" + std::to_string(n);
  if (n < kHidMinInputReportLength) return text + " " + BytesToHex(report);
  const auto data = DataArea(report);
  text += " L=" + std::to_string(report[1]) + " ";
  if (data.size() <= 2 * kTextBytes) {
    text += BytesToHex(data);
  } else {
    text += BytesToHex(data.first(kTextBytes)) + ".." + BytesToHex(data.last(kTextBytes));
  }
  text += " W=" + IntToHex(wire_bytes::LoadBE32(&report[n - 9]), 8) +
          " R=" + IntToHex(wire_bytes::LoadBE32(&report[n - 5]), 8) + " X=" + IntToHex(report[n - 1], 2);
  return text;
}

}  // namespace vq
