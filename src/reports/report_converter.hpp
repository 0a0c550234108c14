// Turns report payloads into report lines, keeping the conversion state of one source.
//
// The source owns one converter. It sets the options (peer type, decimal separator,
// calibration factor, WQD mode, 7016 and raw-data options, the connection's requested user)
// and its hooks, then calls one Process... function per framed payload and, while
// PackCount() > 0, ProcessPackedReport for the further lines of a packed payload. An empty
// line means "nothing to deliver". The header state (FHeader, FDataHeader, FLastTrvHeader)
// and the per-channel decoder state live here; the data-flow counters stay in the source
// and are driven through TVQ_ReportHooks.
//
// Not thread-safe: one source converts on one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report_code_table.hpp"
#include "reports/report_hooks.hpp"
#include "reports/value_decoder.hpp"
#include "protocol/connected_users.hpp"
#include "foundation/vq_types.hpp"

namespace vq {

// Header split of one payload.
struct THeaderSplit {
  bool Valid = false;                 // at least the code was there
  std::uint16_t Word = 0;             // as received (bit 15 included)
  std::span<const std::uint8_t> Data; // the first (or only) report's data
  bool Measurement = false;
};

// Code and rest of a report line.
struct TASCIIHeader {
  bool Valid = false;  // the first four characters are hexadecimal
  std::uint16_t Code = 0;
  std::string Rest;    // without a leading ";", trimmed
};

class TVQ_ReportConverter {
 public:
  static constexpr std::uint32_t kNoHeader = 0x10000;

  explicit TVQ_ReportConverter(int logId = -1, std::string dbgTag = {});

  // ---- options ----
  void SetHooks(TVQ_ReportHooks* hooks);  // not owned; nullptr: neutral defaults
  void SetPeerType(TVQ_PeerType peer) { FPeerType = peer; }
  TVQ_PeerType PeerType() const { return FPeerType; }
  void SetDecimalSeparator(char separator);  // "." or ","; anything else is ignored
  char DecimalSeparator() const { return FDecimalSeparator; }
  bool SetCalibFactorFloatToInt(std::int32_t factor);  // refused (false) unless > 0
  std::int32_t CalibFactorFloatToInt() const { return FCalibFactorFloatToInt; }
  void SetWQDMode(int mode);  // 0..2; anything else is ignored
  int WQDMode() const { return FWQDMode; }
  void SetSend7016(bool on) { Fsend7016 = on; }
  bool Send7016() const { return Fsend7016; }
  void SetOptRawData(bool on) { FOptRawData = on; }
  bool OptRawData() const { return FOptRawData; }
  // The user number this connection asked for (1..4); anything else means none.
  void SetRequestedUserID(int userID) { FUserID = userID >= 1 && userID <= 4 ? userID : 255; }
  int RequestedUserID() const { return FUserID; }
  // How 7030 marks this connection: its link kind and, for network devices, the server
  // address text of the device.
  void SetConnectionIdentity(TConnectedUserKind ownKind, std::string serverAddress);

  // ---- state ----
  std::uint32_t Header() const { return FHeader; }          // code of the current report, bit 15 off
  std::uint32_t DataHeader() const { return FDataHeader; }  // last measurement header, bit 15 off
  std::uint32_t LastTrvHeader() const { return FLastTrvHeader; }
  void SetLastTrvHeader(std::uint32_t header) { FLastTrvHeader = header; }
  bool WQDReceived() const { return FWQDReceived; }
  void SetWQDReceived(bool received) { FWQDReceived = received; }
  // Counter values of the last 7900 line, in line order.
  const std::vector<double>& CounterValues() const { return FCounterValues; }
  TVQ_ValueDecoder& Decoder() { return FDecoder; }
  // The values of the last measurement line, for the structured form of the same report.
  const TDecodedValues& LastValues() const { return FValues; }
  int LastValueCount() const { return FValueCount; }
  const TVQ_ValueDecoder& Decoder() const { return FDecoder; }
  // A new connection: per-channel values and header state start afresh.
  void ResetPhaseData();
  int PackCount() const { return FPackCount; }
  void ClearPacked();

  // Interval of FDataHeader in ms (0 when none); averaged mode; time stamp or measurement.
  std::uint32_t GetHeaderMs() const;
  bool HeaderIsAverage() const;
  bool HeaderIsTimestampOrTRV() const;

  // ---- conversions ----
  // Payloads of USB, serial, network, CAN, archive and binary-file devices.
  void ProcessBinReport(std::span<const std::uint8_t> payload, std::string& line);
  // The next line of a packed payload; empty when none is left.
  void ProcessPackedReport(std::string& line);
  // Simulator payloads: values are doubles; a payload that already is a "7902" line passes.
  void ProcessDemoReport(std::span<const std::uint8_t> payload, std::string& line);
  // Raw-data devices: values are 16-byte fixed-point records, the code has bit 0 cleared.
  void ProcessFPGAReport(std::span<const std::uint8_t> payload, std::string& line);
  // Lines of text devices: the bookkeeping only; the line itself is delivered unchanged.
  void ProcessTxtReport(std::string_view line);
  // The binary report export: the payload itself, 7001 with the library version appended,
  // nothing for 7114/7115, and a packed payload as header + one sub-report per call.
  void ProcessBinReportBinOutput(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  void ProcessPackedReportBinOutput(std::vector<std::uint8_t>& out);

  // Header checks, also used by the structured path. CheckHeader is the ptColdfire form
  // (packed payloads, lost data, value width 8 for simulator payloads, else 7);
  // CheckESPHeader the plain split. Both set FHeader, FDataHeader and the packed state.
  THeaderSplit CheckHeader(std::span<const std::uint8_t> payload, bool simulator = false);
  THeaderSplit CheckESPHeader(std::span<const std::uint8_t> payload);
  // Splits a line into code and rest and sets FHeader and FDataHeader from the code.
  TASCIIHeader CheckASCIIHeader(std::string_view line);
  static TASCIIHeader SplitASCIIHeader(std::string_view line);

 private:
  bool IsMeasurementWord(std::uint16_t word) const;
  void SetHeaderState(std::uint16_t word, bool measurement);
  THeaderSplit SplitPayload(std::span<const std::uint8_t> payload);
  std::span<const std::uint8_t> PackedSubReport(int index) const;
  void ConvertReport(std::uint16_t word, std::span<const std::uint8_t> data, std::string& line);
  void MeasurementLine(std::uint16_t word, std::span<const std::uint8_t> data, std::string& line);
  void MessageLine(std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer, std::string& line);
  void RunActions(const TReportCodeRow& row, std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer,
                  bool textLine);
  void TimeStampLine(const TReportCodeRow& row, std::uint16_t code, std::span<const std::uint8_t> data,
                     std::string& line);
  void VersionLine(std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer, std::string& line);
  void CounterLine(std::uint16_t code, std::span<const std::uint8_t> data, TVQ_PeerType peer, std::string& line);
  void CalibrationLine(std::uint16_t code, std::span<const std::uint8_t> data, std::string& line);
  void FinishReport();
  void Log(const std::string& text) const;

  int FLogId;
  std::string FDbgTag;
  TVQ_ReportHooks& Hooks() { return FHooks != nullptr ? *FHooks : FNoHooks; }
  TVQ_ReportHooks FNoHooks;
  TVQ_ReportHooks* FHooks = nullptr;

  TVQ_PeerType FPeerType = ptColdfire;
  char FDecimalSeparator = '.';
  std::int32_t FCalibFactorFloatToInt = 1000;
  int FWQDMode = 0;
  bool Fsend7016 = false;
  bool FOptRawData = false;
  int FUserID = 255;
  TConnectedUserKind FOwnKind = cuNone;
  std::string FServerAddress;

  std::uint32_t FHeader = kNoHeader;
  std::uint32_t FDataHeader = kNoHeader;
  std::uint32_t FLastTrvHeader = kNoHeader;
  bool FWQDReceived = false;
  std::vector<double> FCounterValues;
  TVQ_ValueDecoder FDecoder;
  TDecodedValues FValues{};
  int FValueCount = 0;

  // Packed payload: a copy of it, its header word, the sub-report length, the index of the
  // sub-report last reported and how many remain after it.
  std::vector<std::uint8_t> FPacked;
  std::uint16_t FPackHeader = 0;
  std::size_t FPackLen = 0;
  int FPackIndex = 0;
  int FPackCount = 0;
};

}  // namespace vq
