// The framers of a report device, one per stream kind. Each cuts reports out of the device's
// receive stream by the rule of its kind and keeps that kind's state; the report device owns
// them, makes each on first use, and decides in one place which one serves (report_device.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/report_device_context.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/serial_ack.hpp"

namespace vq {

enum class TFramerKind : std::uint8_t {
  fkUsb,         // ptColdfire frames with ESC byte (USB CDC, HID, network)
  fkCan,         // the same from CAN nodes, which also name their serial number
  fkSerial,      // ptColdfire frames on serial links, each end byte acknowledged
  fkEsp,         // ptESP transmit reports
  fkBinaryFile,  // a binary replay whose kind is still to be found
  fkTextFile,    // report lines of a text replay
  fkTcpString,   // report lines from another instance's data server
  fkArchive,     // length-prefixed archive records
  fkSimulator,   // simulator records (and demo data on a real card)
  fkValues,      // single values a device hands out itself (TVQ_ValueSource)
};
inline constexpr std::size_t kFramerKinds = 10;

// Why the serving framer changes; the report device maps each to its choice.
enum class TFramerChange : std::uint8_t {
  fcByDevice,    // by device type and peer type, as at creation
  fcDemoData,    // demo data switched on: simulator records on the line path
  fcPeerEsp,     // the peer turned out to be a ptESP card
  fcRecordsEsp,  // the same, noticed on the record path
  fcFileEsp,     // a binary replay holds transmit reports
  fcFileUsb,     // ... frames with ESC byte
  fcFileSerial,  // ... serial frames
};

class TVQ_Framer;

// The report device's side of a change of framer.
class TVQ_FramerSwitch {
 public:
  virtual void Change(TFramerChange change) = 0;
  // The framer serving the line path now.
  virtual TVQ_Framer& Lines() = 0;
  // A record from whatever serves the record path now.
  virtual TVQ_Result RecordPath(TVQ_ReportStruct& record) = 0;
  // The framer of a kind, made on first use; it does not start serving.
  virtual TVQ_Framer& Of(TFramerKind kind) = 0;

 protected:
  ~TVQ_FramerSwitch() = default;
};

class TVQ_Framer {
 public:
  TVQ_Framer(TVQ_ReportContext& context, TVQ_FramerSwitch& framers) : FContext(context), FFramers(framers) {}
  virtual ~TVQ_Framer() = default;
  TVQ_Framer(const TVQ_Framer&) = delete;
  TVQ_Framer& operator=(const TVQ_Framer&) = delete;

  // The next report: payload, line or error text; empty when nothing is there.
  virtual TVQ_Result GetReport(std::string& report) = 0;
  // The next record, for kinds that have a record form.
  virtual TVQ_Result GetReportStruct(TVQ_ReportStruct& record);

 protected:
  TVQ_ReportContext& FContext;
  TVQ_FramerSwitch& FFramers;
};

// ---- ptColdfire frames with ESC byte (report_device_frames.cpp) ----
class TVQ_UsbFramer final : public TVQ_Framer {
 public:
  TVQ_UsbFramer(TVQ_ReportContext& context, TVQ_FramerSwitch& framers, bool can)
      : TVQ_Framer(context, framers), FCan(can) {}
  TVQ_Result GetReport(std::string& report) override;
  // Forgets a resynchronisation in progress (the stream starts anew).
  void Reset();

 private:
  TVQ_Result ReadFrame(std::string& report);
  // Peeks at the stream's first two bytes and decodes the frame they start in place,
  // consuming it when complete (frame left fsNeedMore while it is still arriving); false
  // when the peek found nothing.
  bool DecodeQueued(std::string& report, TFrameDecodeResult& frame);
  // The frame's wire bytes through the device's peeks, which may wait or refill.
  bool PeekFrame(std::string& wire, TVQ_Result& result, std::string& report);
  TVQ_Result FinishFrame(const TFrameDecodeResult& frame, std::string& report);
  // Skips to the next frame end after a format error; false while none has arrived yet.
  bool SkipMissingBF();
  TVQ_Result NoData(std::string& report);

  const bool FCan;
  bool FmissingBF = false;
  bool FignoreNextBF = false;
};

// ---- ptColdfire serial links (report_device_serial.cpp) ----
class TVQ_SerialFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;
  // Sends the command taken after a frame byte by byte against the card's echo.
  TVQ_Result ProcessCommand(std::string& report);
  // Read-and-reset: the card cleared its buffer after a command.
  bool TakeBufferCleared() { return std::exchange(FSerialBufferCleared, false); }
  void Reset();

 private:
  enum class TFeed : std::uint8_t { fdGoOn, fdReturn };
  // Acts on one step of the acknowledgement state machine at byte `i` of `chunk`.
  TFeed Act(const TSerialStep& step, TVQ_Result& result, std::string& report);
  TVQ_Result FrameOk(const TSerialStep& step, std::string& report);
  TVQ_Result ReadLogged(std::string& report);
  // No byte queued: the device's error, or the one-second timeout of a partial frame.
  TVQ_Result Idle(std::string& report);
  bool SerialWrite(std::uint8_t byte, const char* logTag, TVQ_Result& result, std::string& report);
  void SerialTimeout();

  TSerialAckState FSerial;
  TSerialStep FStep;  // reused, so a frame's payload needs no allocation
  std::optional<std::uint32_t> FRxDTime;  // when bytes last came in (see GetReport)
  bool FRxDUnstamped = false;             // bytes came in after FRxDTime was taken
  std::string FCmdStringSerial;
  std::string FCMDEcho;
  std::size_t FCmdCharCount = 0;
  bool FSerialBufferCleared = false;
};

// ---- replay files (report_device_frames.cpp) ----
// First read of a binary replay: finds which card and link recorded it, then hands over.
class TVQ_BinaryFileFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;
};

class TVQ_TextFileFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;
};

// ---- TCP strings, archive records, simulator records (report_device_streams.cpp) ----
class TVQ_TcpStringFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;

 private:
  TVQ_Result NoData(std::string& report);
  bool FmissingBF = false;
};

class TVQ_ArchiveFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;
};

class TVQ_SimulatorFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;
  TVQ_Result GetReportStruct(TVQ_ReportStruct& record) override;

 private:
  // One simulator record as payload; `isValues` tells the record kind.
  TVQ_Result ReadRecord(std::string& report, bool& isValues);
  void ApplyRecord(const std::string& payload, bool isValues);
  // Demo data was switched off on a real card: its own framer takes over again.
  bool DemoDataOff() const;
  bool FMissingKennung = false;
};

// ---- single values of a TVQ_ValueSource device (report_device_values.cpp) ----
// Each value becomes a one-channel payload of the device's header word and the value as a
// little-endian double, the form simulator values have, so the line and record forms follow.
class TVQ_ValueFramer final : public TVQ_Framer {
 public:
  using TVQ_Framer::TVQ_Framer;
  TVQ_Result GetReport(std::string& report) override;
  TVQ_Result GetReportStruct(TVQ_ReportStruct& record) override;

 private:
  // The next payload, empty when no value waits; an error leaves its text in report.
  TVQ_Result ReadValue(std::string& report);
};

// ---- ptESP transmit reports (report_device_esp.cpp, report_device_esp_checks.cpp) ----
class TVQ_EspFramer final : public TVQ_Framer {
 public:
  static constexpr std::uint32_t kHeartbeatSilenceMs = 5000;
  static constexpr std::uint32_t kFPGATimeModulo = 20000;

  // Outcome of reading one transmit report.
  struct TTransmitRead {
    TVQ_Result Result = VQ_No_Err;
    std::string Text;  // error text
    bool Empty = true;
    TTransmitReport Report;  // views into FTrv, valid until the next read
  };

  TVQ_EspFramer(TVQ_ReportContext& context, TVQ_FramerSwitch& framers);
  TVQ_Result GetReport(std::string& report) override;
  TVQ_Result GetReportStruct(TVQ_ReportStruct& record) override;
  TTransmitRead ReadTransmitReport();
  std::int64_t LastFPGA() const { return FLastFPGA; }
  void ResetLastFPGA();
  // A replay starts anew: the first report's arrival is still to come.
  void ResetFirstReceive() { FFirstReceiveTicks = 0; }

 private:
  enum class TMeasCheck : std::uint8_t { mcAccept, mcNoVersion };
  enum class TVersionCheck : std::uint8_t { vcDeliver, vcDrop };
  struct TGeneratedStamp {
    std::uint32_t Value = 0;
    bool Before = false;
  };

  // Turns one transmit report into payloads in delivery order; none: nothing to deliver.
  void ProcessTransmitReport(const TTransmitReport& trv, std::deque<std::string>& out);
  void ProcessMessage(const TTransmitReport& trv, std::string& payload);
  void ProcessMeasurement(const TTransmitReport& trv, std::deque<std::string>& out);
  void PayloadToRecord(const std::string& payload, TVQ_ReportStruct& record);
  TMeasCheck CheckESP_TRVMeasurement(const TTransmitReport& trv, std::uint32_t intervalMs, std::uint32_t& f,
                                     std::string& errorText);
  bool CheckESP_Timestamp(const TTransmitReport& trv);
  TVersionCheck CheckESP_Version(const TTransmitReport& trv, std::string& text);
  bool CheckESP_Heartbeat(std::string& text);
  // The 100 ms stamp to deliver with a measurement at FPGA time f; nullopt when none.
  std::optional<TGeneratedStamp> ESPGenerateTimestamps(std::uint32_t f, std::uint32_t intervalMs);
  void ResetReceiveTicks();

  std::deque<std::string> FSaveData;  // payloads made ahead, delivered before new data
  std::uint64_t FESPUserBufferSize = 512 * 1024;
  std::int64_t FLastFPGA = -1;
  std::uint8_t FLastMeasMode = 255;
  std::uint32_t FOffsetFPGA = 0;
  bool FTRVMeasIntervalEnd = false;
  bool FRefClockError = false;
  bool FRefClockErrorSend = false;
  bool FPowerUpNoReference = false;
  bool FTimestampSeen = false;
  bool FStatusTBO = false;
  std::uint32_t FFirstReceiveTicks = 0;
  std::uint32_t FReceiveTicksTimestamp = 0;
  std::uint32_t FReceiveTicksMeasuremnt = 0;
  std::vector<std::uint8_t> FTrv;  // bytes of the transmit report being processed
};

}  // namespace vq
