// What the conversion (and the record path) tells the line path while reports go by,
// and the check of the card's first answer after an open.
#include <cctype>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "protocol/report_payload.hpp"
#include "source/source_report_reader.hpp"

namespace vq {

// Code 0x7015 values are stored as seconds as they are; any other code's value is divided by ten,
// so 4567 stores 456. The flow check hears of the timestamp even when no device is attached.
void TSourceReportReader::TimeStampReceived(std::uint16_t code, std::uint32_t value) {
  FFlow.OnTimestamp();
  if (TVQ_BaseDevice* d = FConnection.Device()) d->SetReceivedSec(code == 0x7015 ? value : value / 10);
}

// Returns whether the flow check counts this measurement. ended is set when a run of ignored
// repeated data has just stopped, and that is logged here once.
bool TSourceReportReader::MeasurementReceived() {
  bool ended = false;
  const bool counted = FFlow.OnMeasurement(ended);
  if (ended) FLogs.Info(".GetReport END ignore Data");
  return counted;
}

// Checks against the converter's current header. The record path calls the two-argument form with
// its own code and false.
std::string TSourceReportReader::CheckDataFlow() { return CheckDataFlow(FConverter.Header(), true); }

void TSourceReportReader::RestartChecks(std::string_view reason) {
  FLogs.Info(std::string(reason));
  FFlow.Reset();
}

void TSourceReportReader::LostData() {
  // Lost data is counted as a transmit buffer overflow on the device's counters.
  if (TVQ_BaseDevice* d = FConnection.Device()) d->Counters().AddTransmitBufferOverflow();
}

void TSourceReportReader::ReSync() {
  if (TVQ_ReportDevice* reports = FConnection.ReportDevice()) reports->ReSync();
}

// Clearing the error also resets the phase data; setting it leaves the phase data as they are.
void TSourceReportReader::ReferenceClockError(bool set) {
  if (TVQ_BaseDevice* d = FConnection.Device()) d->SetReferenceClockError(set);
  if (!set) ResetPhaseData();
}

// The WQD-only flag follows the report device's version, not the text passed in.
void TSourceReportReader::VersionReceived(std::string_view) {
  if (TVQ_ReportDevice* reports = FConnection.ReportDevice()) FConnection.SetIsWQDonly(reports->Version().IsWQDonly());
}

// Ignoring starts only when value equals the device's ReceivedSec; otherwise, or without a device,
// the result is 0 and nothing changes. Whether the code is 0x7115 is passed to the flow check.
int TSourceReportReader::StartRepeatedData(std::uint16_t code, std::uint32_t value) {
  TVQ_BaseDevice* d = FConnection.Device();
  if (d == nullptr || static_cast<std::int64_t>(value) != d->ReceivedSec()) return 0;
  return FFlow.StartIgnoring(code == 0x7115);
}

void TSourceReportReader::RepeatedData(std::uint16_t code, std::uint32_t value) {
  if (const int ignored = StartRepeatedData(code, value); ignored != 0)
    FLogs.Info(".GetReport START ignore Data " + std::to_string(ignored));
}

// Without a device the line is empty; the bytes are handed over as a string with any zero bytes
// kept.
std::string TSourceReportReader::FHRLine(std::span<const std::uint8_t> data) {
  TVQ_BaseDevice* d = FConnection.Device();
  return d != nullptr ? d->Blocks().Check7902Report(std::string(reinterpret_cast<const char*>(data.data()), data.size()))
                      : std::string();
}

// ---- the first answer ----

TVQ_Result TSourceReportReader::CheckTooManyUsers(bool blocking, std::string& message) {
  // Meant for the moment after an open, with both the device and the report device attached.
  TVQ_BaseDevice& device = *FConnection.Device();
  TVQ_ReportDevice& reports = *FConnection.ReportDevice();
  const std::uint8_t userId = FConnection.RequestedUserID();
  FKeptPayload.clear();
  message.clear();
  // ESP cards and the simulator answer with records; other devices answer with raw payloads read
  // through ReadPayload.
  const bool native = device.PeerType() == ptESP || device.DevType() == VQ_Simul;
  // A blocking open gets 3 reads and any other open gets 100. Each empty read waits up to 100 ms
  // on the receive event, or sleeps 1 ms when there is none.
  const int attempts = blocking ? 3 : 100;
  for (int i = 1; i <= attempts; ++i) {
    FLogs.Info(".CheckTooManyUsers: CallCounter=" + std::to_string(i));
    std::string text;
    TVQ_ReportStruct record;
    TVQ_Result r = VQ_No_Err;
    if (native) {
      FRecordKept = true;
      r = reports.GetReportStruct(record);
      if (record.Type() == rt_Error) {
        r = record.Result();
        text = record.DataText();
      } else if (record.Type() == rt_Message) {
        text = record.DataText();
      }
    } else {
      r = ReadPayload(text);
    }
    // A cleared or overflowed receive buffer does not fail the answer, and the loop goes on
    // reading.
    if (r == VQ_Err_ReceiveBufferCleared || r == VQ_Err_ReceiveBufferOverflow) r = VQ_No_Err;
    // A failing read whose text reports an unexpected end character is treated as an empty read.
    if (r != VQ_No_Err && text.find("unexpected end character received") != std::string::npos) {
      FLogs.Info(".CheckTooManyUsers: Formatfehler ignorieren");
      r = VQ_No_Err;
      text.clear();
    }
    if (r != VQ_No_Err) {
      message = text;
      return r;
    }
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared in lower case, so the phrase is found in any spelling.
    if (lower.find("too many users") == std::string::npos) {
      if (record.Type() != rt_None) {
        // The first report is kept in both forms; the first read of either kind drops the other.
        reports.SetSavedReport(record);
        if (record.Type() == rt_Message && record.ReportCode() == kCodeVersion) {
          // The version line goes through the conversion every later version answer takes,
          // so that it names the library as it does over every other link.
          std::string payload = std::string("\x70\x01", 2) + record.DataText();
          ConvertPayload(payload, FKeptLine);
        } else {
          FKeptLine = record.ReportLine(FSettings.DecimalSeparator());
        }
        return VQ_No_Err;
      }
      if (!text.empty()) {
        // A raw payload is kept instead of a record, and FRecordKept is false so the text is taken
        // as the kept form.
        FKeptPayload = text;
        FRecordKept = false;
        return VQ_No_Err;
      }
      FLogs.Info(".CheckTooManyUsers - nichts empfangen");
      if (device.ReceiveEvent() != nullptr) device.ReceiveEvent()->Wait(100);
      else platform::SleepMs(1);
      continue;
    }
    // Another user holds the card.
    std::string code;
    if (record.Type() != rt_None) {
      // The code shown is the record's report code, or else the payload's first two bytes read
      // high byte first, so bytes 0x12 0x34 give "1234".
      code = IntToHex(static_cast<std::uint32_t>(record.ReportCode()), 4);
    } else if (text.size() >= 2) {
      code = IntToHex((static_cast<std::uint8_t>(text[0]) << 8) | static_cast<std::uint8_t>(text[1]), 4);
      text.erase(0, 2);
    }
    // User id 255 shows the card's own text and any other id the fixed in-use text; the connected
    // user's name is added when the device reports one.
    message = code + ": " + (userId == 255 ? text : "UserID " + std::to_string(userId) + " already in use");
    const std::string user = device.UserConnected();
    if (!user.empty()) message += " " + user;
    FRecordKept = false;
    return VQ_TooManyUser;
  }
  // Running out of attempts without any answer returns success.
  FRecordKept = false;
  return VQ_No_Err;
}

}  // namespace vq
