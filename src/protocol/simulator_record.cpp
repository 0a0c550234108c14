#include "protocol/simulator_record.hpp"

#include <cstring>

namespace vq {

namespace {
std::string Header(bool message, std::uint16_t code, std::size_t n) {
  std::string h = "\xFB\xFB\xFB";
  h += static_cast<char>(message ? 0xFC : 0xFB);
  h += static_cast<char>(code >> 8);
  h += static_cast<char>(code & 0xFF);
  h += static_cast<char>(n & 0xFF);
  return h;
}
}  // namespace

std::string BuildSimulatorValues(std::uint16_t code, std::span<const double> values) {
  const std::size_t n = values.size() > 255 ? 255 : values.size();
  std::string r = Header(false, code, n);
  r.resize(kSimulatorRecordHeader + 8 * n);
  if (n != 0) std::memcpy(r.data() + kSimulatorRecordHeader, values.data(), 8 * n);
  return r;
}

std::string BuildSimulatorMessage(std::uint16_t code, std::string_view data) {
  const std::size_t n = data.size() > 255 ? 255 : data.size();
  std::string r = Header(true, code, n);
  r.append(data.substr(0, n));
  return r;
}

TSimulatorRecord ParseSimulatorRecord(std::span<const std::uint8_t> b) {
  TSimulatorRecord r;
  if (b.size() < 4) return r;
  if (b[0] != 0xFB || b[1] != 0xFB || b[2] != 0xFB || (b[3] != 0xFB && b[3] != 0xFC)) {
    r.status = TSimulatorParse::BadMarker;
    return r;
  }
  if (b.size() < kSimulatorRecordHeader) return r;
  r.isMessage = b[3] == 0xFC;
  r.code = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  const std::size_t dataLen = r.isMessage ? b[6] : 8u * b[6];
  if (b.size() < kSimulatorRecordHeader + dataLen) return r;
  r.payload.assign(reinterpret_cast<const char*>(b.data()) + 4, 2);
  r.payload.append(reinterpret_cast<const char*>(b.data()) + kSimulatorRecordHeader, dataLen);
  r.consumed = kSimulatorRecordHeader + dataLen;
  r.status = TSimulatorParse::Complete;
  return r;
}

std::size_t SimulatorResyncSkip(std::span<const std::uint8_t> b) {
  // The search starts behind the first byte: the record that failed starts there,
  // and keeping it would fail on the same bytes for ever.
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (b[i] != 0xFB) continue;
    std::size_t j = i;
    while (j < b.size() && b[j] == 0xFB) ++j;
    if (j < b.size()) return i;  // a run of FB followed by another byte
    return i;                    // the run reaches the end: keep it, more may follow
  }
  return b.size();
}

}  // namespace vq
