// Simulator records: what the built-in simulator writes into its receive buffer.
//   values : FB FB FB FB, code (2 bytes big-endian), count n, n doubles (8 bytes each)
//   message: FB FB FB FC, code (2 bytes big-endian), length n, n bytes
// The report payload of a record is the code followed by its data bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vq {

inline constexpr std::size_t kSimulatorRecordHeader = 7;

std::string BuildSimulatorValues(std::uint16_t code, std::span<const double> values);
std::string BuildSimulatorMessage(std::uint16_t code, std::string_view data);

enum class TSimulatorParse : std::uint8_t { Complete, NeedMore, BadMarker };

struct TSimulatorRecord {
  TSimulatorParse status = TSimulatorParse::NeedMore;
  bool isMessage = false;
  std::uint16_t code = 0;
  std::string payload;       // code + data bytes
  std::size_t consumed = 0;  // bytes the record occupies when complete
};

TSimulatorRecord ParseSimulatorRecord(std::span<const std::uint8_t> bytes);

// Resynchronisation after a bad marker at the start of bytes: the number of leading
// bytes to drop, i.e. the position (from 1 on) of the first 0xFB of the first run of
// 0xFB bytes; all bytes when there is none.
std::size_t SimulatorResyncSkip(std::span<const std::uint8_t> bytes);

}  // namespace vq
