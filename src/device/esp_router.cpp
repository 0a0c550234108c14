/*
 * Route parses each complete report once and, by its type and FPGA field, sends it to the receive
 * buffer, the tools buffer, the card's hard-feature word or the stream debug log. Two atomic
 * request flags, set on the caller's thread, make the next matching answer special. A hard-feature
 * answer is taken into the card. A connected-users block is also put into the receive buffer as a
 * 7030 report. Reset drops both requests.
 */
#include "device/esp_router.hpp"

#include "foundation/logger.hpp"
#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"

namespace vq {

void WriteReceiveBuffer(TVQ_BaseDevice& device, std::string_view bytes) {
  TCircularBuffer& buffer = device.ReceiveBuffer();
  if (buffer.WriteAnsiString(bytes)) return;
  device.NoteReceiveOverflow();
  buffer.BufferOverflow();
  buffer.WriteAnsiString(bytes);
}

void TVQ_ESPRouter::LogInfo(const std::string& text) const { log::Info(FLogId, FLogTag + text); }

void TVQ_ESPRouter::Reset() {
  FHardFeatureRequested = false;
  FConnectedUsersRequested = false;
}

void TVQ_ESPRouter::WriteTools(const std::string& data) {
  if (!FDevice.ToolsBuffer().WriteAnsiString(data))
    log::Error(FLogId, FLogTag + ".WriteTools: tools buffer full, " + std::to_string(data.size()) + " bytes dropped");
  // Only a block of exactly kConnectedUsersBlockSize bytes answers the request; clearing the flag
  // keeps later tools data from being turned into reports.
  if (FConnectedUsersRequested && data.size() == kConnectedUsersBlockSize) {
    FConnectedUsersRequested = false;
    WriteReceiveBuffer(FDevice, wire_bytes::AsText(BuildMessageTransmitReport(0x7030, wire_bytes::AsBytes(data))));
  }
}

void TVQ_ESPRouter::ReadUserField(const TTransmitReportHeader& h) {
  const std::uint8_t user = UserNumber(h);
  // Numbers 0 to 4 are accepted; one equal to the device's current number changes nothing.
  if (user >= 5) {
    LogInfo(".ESPRead invalid UserID=" + std::to_string(user));
  } else if (user != FDevice.UserID()) {
    FDevice.SetCFUserID(user);
  }
}

bool TVQ_ESPRouter::Route(const std::string& report, const TTransmitReportHeader& h, bool opt7019) {
  const auto parsed = ParseTransmitReport(wire_bytes::AsBytes(report));
  const std::string tools(wire_bytes::AsText(TransmitTextPayload(*parsed)));
  const std::uint8_t type = h.Type;
  // Read once, so that every branch below sees the same value even if the caller's thread sets the
  // flag meanwhile.
  const bool hardFeatureAwaited = FHardFeatureRequested;
  bool tookHardFeature = false;
  auto takeHardFeature = [&] {
    // With fewer than 4 bytes the card's feature word stays as it was, but the request still
    // counts as answered.
    if (tools.size() >= 4) FDevice.Card().SetHardFeature32(wire_bytes::LoadLE32(wire_bytes::AsBytes(tools).data()));
    FHardFeatureRequested = false;
    tookHardFeature = true;
  };
  auto toReceive = [&] {
    WriteReceiveBuffer(FDevice, report);
    FDevice.Recording().Save(report.data(), report.size());
  };
  if (FDevice.LowLevelLog()) LogInfo(".ESPRead " + TransmitReportLogText(*parsed, FDevice.Card().FlagVersion()));
  // The user number is known before the report can be read from the buffer.
  const bool toolsOnly = type == ttNVSData || type == ttRawTools || type == ttDebug ||
                         (type == ttStatus && h.FPGA == kStatusBufferCleared) ||
                         (type == ttNVSEntry && (h.FPGA & 0xFF) != 'b' && !hardFeatureAwaited);
  if (!toolsOnly && FUserFromReports) ReadUserField(h);

  if (type == ttNVSData) {
    // Below firmware 109 an awaited hard-feature answer is taken from the NVS data report. With
    // opt7019 it goes to the receive buffer as a report instead, and the request stays open.
    const bool oldFirmware = FDevice.Card().FirmwareVersionNumber() < 109;
    if (oldFirmware && hardFeatureAwaited && opt7019)
      toReceive();
    else if (oldFirmware && hardFeatureAwaited)
      takeHardFeature();
    else
      WriteTools(tools);
  } else if (type == ttRawTools) {
    WriteTools(tools);
  } else if (type == ttNVSEntry) {
    const std::uint8_t code = h.FPGA & 0xFF;
    // The low byte is the entry code and the next byte the index; e.g. 0x0569 gives code 'i' and
    // index 5.
    const std::uint8_t index = h.FPGA >> 8;
    if (code == 'b') {
      WriteReceiveBuffer(FDevice, report);
    } else if (code == 'i' && index == 5 && hardFeatureAwaited) {
      takeHardFeature();
      if (opt7019) WriteReceiveBuffer(FDevice, report);
    } else if (hardFeatureAwaited) {
      WriteReceiveBuffer(FDevice, report);
    } else {
      WriteTools(tools);
    }
  } else if (type == ttDebug) {
    log::Info(FDevice.StreamDebugLogId(), TransmitReportLogText(*parsed, FDevice.Card().FlagVersion()));
  } else if (type == ttStatus && h.FPGA == kStatusBufferCleared) {
    FDevice.ReceiveBuffer().Clear();
    FDevice.ReceiveBuffer().SetReceivedDataIgnored();
  } else {
    toReceive();
  }
  return tookHardFeature;
}

}  // namespace vq
