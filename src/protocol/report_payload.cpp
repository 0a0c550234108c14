/*
 * Splits a report payload into its big-endian code and a view of the remaining data, builds
 * payloads the other way, and extracts typed values from the fixed-size messages. Each typed
 * accessor first checks the code and the exact data length with Is, and only then reads, so a
 * report of the wrong size yields nullopt instead of a partial value. Interval lookups turn a
 * 4-bit index, taken directly or from a measurement header word, into milliseconds through the
 * kIntervalMs table.
 */
#include "protocol/report_payload.hpp"

#include <iterator>

#include "foundation/intervals.hpp"
#include "protocol/bytes.hpp"

namespace vq {

using namespace wire_bytes;

std::optional<TReportPayloadView> ParseReportPayload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  // The view borrows the caller's bytes, so it is valid only as long as those bytes are.
  return TReportPayloadView{LoadBE16(payload.data()), payload.subspan(2)};
}

std::vector<std::uint8_t> BuildReportPayload(std::uint16_t code, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + data.size());
  AppendBE16(out, code);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> BuildReportPayload(std::uint16_t code, std::string_view text) {
  return BuildReportPayload(code, AsBytes(text));
}

std::optional<std::uint32_t> IntervalMsFromIndex(unsigned intervalIndex) {
  // Any index at or beyond the table size gives nullopt rather than reading outside the table.
  if (intervalIndex >= kIntervalMs.size()) return std::nullopt;
  return kIntervalMs[intervalIndex];
}

std::optional<std::uint32_t> HeaderIntervalMs(std::uint16_t headerWord) {
  // Only bits 8..11 are used: header 0x8A12 gives index 0xA, with bit 15 and bits 12..14 dropped.
  return IntervalMsFromIndex((headerWord >> 8) & 0xF);
}

namespace {
bool Is(const TReportPayloadView& r, std::uint16_t code, std::size_t size) {
  return r.Code == code && r.Data.size() == size;
}
}  // namespace

std::optional<std::uint32_t> TimeStampValue(const TReportPayloadView& report) {
  if (!Is(report, kCodeTimeStamp100ms, 4) && !Is(report, kCodeTimeStampSeconds, 4)) return std::nullopt;
  return LoadBE32(report.Data.data());
}

std::optional<std::uint64_t> TimeStampIn100ms(const TReportPayloadView& report) {
  const auto value = TimeStampValue(report);
  if (!value) return std::nullopt;
  // Seconds are multiplied by 10 to become 100 ms units. The 64-bit result keeps 0xFFFFFFFF
  // seconds from wrapping.
  return report.Code == kCodeTimeStampSeconds ? std::uint64_t{*value} * 10 : std::uint64_t{*value};
}

std::optional<std::uint32_t> HardFeatureWord(const TReportPayloadView& report) {
  if (!Is(report, kCodeHardFeature, 4)) return std::nullopt;
  return LoadBE32(report.Data.data());
}

std::optional<std::uint16_t> NewHeaderWord(const TReportPayloadView& report) {
  if (!Is(report, kCodeNewHeader, 2)) return std::nullopt;
  return LoadBE16(report.Data.data());
}

std::optional<std::uint32_t> ChannelSelectionMask(const TReportPayloadView& report) {
  if (!Is(report, kCodeChannelSelection, 3)) return std::nullopt;
  const auto* p = report.Data.data();
  // Three big-endian bytes, so 01 02 03 gives 0x010203.
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

std::optional<std::span<const std::uint8_t>> ConnectedUsersData(const TReportPayloadView& report) {
  if (!Is(report, kCodeConnectedUsers, kConnectedUsersBlockSize)) return std::nullopt;
  return report.Data;
}

}  // namespace vq
