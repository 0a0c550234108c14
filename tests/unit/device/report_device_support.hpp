// Fixtures of the report device tests: a transport whose receive buffer the test fills and
// whose writes it reads back, a clock the test moves, and builders for the byte streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/report_payload.hpp"

namespace vq::test {

class ManualClock : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override { return now; }
  std::uint32_t now = 1000;
};

class TFeedDevice : public TVQ_BaseDevice {
 public:
  TFeedDevice(TVQ_DeviceType type, TVQ_PeerType peer, const TVQ_Clock* clock, bool ownCommandList = true)
      : TVQ_BaseDevice(-1, 0, type, nullptr, true, clock) {
    FPeerType = peer;
    FHasCommandList = ownCommandList;
    FPortIsOpened = true;
  }
  void CheckDeviceClosed() override {}
  void ClosePort() override { FPortIsOpened = false; }
  bool OpenPort(std::string&) override { return FPortIsOpened = true; }
  bool DeviceWrite(const std::string& Data) override {
    if (failWrites) {
      if (!silentFailure) SetError(VQ_WriteError, "write failed");
      return false;
    }
    written.push_back(Data);
    SetLastCommand(Data);
    return true;
  }
  void Feed(std::string_view bytes) { ReceiveBuffer().WriteAnsiString(bytes); }
  void Feed(const std::vector<std::uint8_t>& bytes) {
    Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Everything written, one string.
  std::string WrittenBytes() const {
    std::string all;
    for (const auto& w : written) all += w;
    return all;
  }

  std::vector<std::string> written;
  bool failWrites = false;
  bool silentFailure = false;  // a failed write that leaves no error behind
};

inline std::string Str(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

inline std::string Payload(std::uint16_t code, std::string_view data = {}) {
  return Str(BuildReportPayload(code, data));
}
inline std::uint16_t CodeOf(std::string_view payload) {
  return payload.size() < 2 ? 0
                            : static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                                         static_cast<std::uint8_t>(payload[1]));
}
inline std::string UsbFrame(std::string_view payload) { return Str(BuildReportFrame(Bytes(payload))); }
inline std::string SerialFrame(std::string_view payload, std::uint8_t end = kFrameEndBF) {
  return Str(BuildSerialReportFrame(Bytes(payload), end));
}
inline std::string BE32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// ---- transmit reports ----

inline std::string Trv(std::uint8_t type, std::uint16_t field6, std::uint32_t flags, std::string_view values) {
  TTransmitReportHeader h;
  h.Type = type;
  h.FPGA = field6;
  h.Flags = flags;
  return Str(BuildTransmitReport(h, Bytes(values)));
}
// A measurement of `channels` values; type = mode << 4 | interval index.
inline std::string TrvMeasurement(std::uint8_t type, std::uint16_t fpga, int channels = 2, std::uint32_t flags = 0) {
  return Trv(type, fpga, flags, std::string(static_cast<std::size_t>(8 * channels), '\x11'));
}
inline std::string TrvStamp(std::uint32_t counter, std::uint16_t fpga = 0) { return Trv(ttTimeStamp, fpga, counter, {}); }
inline std::string TrvStatus(std::uint16_t status) { return Trv(ttStatus, status, 0, {}); }
inline std::string TrvMessage(std::uint16_t code, std::string_view text) {
  return Str(BuildMessageTransmitReport(code, text));
}
inline std::string TrvHeartbeat() { return Trv(ttHeartbeat, 0, 0, std::string(24, '\0')); }
// A card's version text; minor 10 keeps interval start mode and generated stamps.
inline std::string TrvVersion(int minor, std::string_view serial = "0012AB34") {
  return TrvMessage(kCodeVersion, "TRV-24 / " + std::string(serial) + " 2 / FW: VQESP-1." + std::to_string(minor) +
                                      " 2023-05-01 / HW: 230105.0A / IP: 0100A8C0");
}

// Reads until the buffer is empty and a call delivers nothing; errors are collected.
struct TReadResult {
  TVQ_Result Result;
  std::string Report;
};
inline std::vector<TReadResult> Drain(TVQ_ReportDevice& rd, int maxCalls = 1000) {
  std::vector<TReadResult> out;
  for (int i = 0; i < maxCalls; ++i) {
    TReadResult r;
    r.Result = rd.DeviceGetReport(r.Report);
    // A dropped report also reads as nothing: only stop once the buffer is empty too.
    if (r.Result == VQ_No_Err && r.Report.empty() && rd.RxMode() == rxData && rd.Device()->BufferAmount() == 0) break;
    if (!r.Report.empty() || r.Result != VQ_No_Err) out.push_back(r);
  }
  return out;
}
inline std::vector<std::uint16_t> Codes(const std::vector<TReadResult>& reports) {
  std::vector<std::uint16_t> codes;
  for (const auto& r : reports) codes.push_back(CodeOf(r.Report));
  return codes;
}

}  // namespace vq::test
