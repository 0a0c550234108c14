// The choice of framers and command rules, report/command alternation, and the command queue.
#include "device/report_device.hpp"

#include <exception>
#include <utility>

#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"

namespace vq {

using wire_bytes::AsBytes;

namespace {

// Each device type becomes its own bit of a 32-bit mask, so one table row can name several types
// and a single AND tests whether a device belongs to it.
constexpr std::uint32_t Bit(TVQ_DeviceType t) { return 1u << t; }
// HID, CDC and Remote devices share the USB rows of the choice table, and they start with the
// first broken frame being let pass.
constexpr std::uint32_t kUsbLike = Bit(VQ_HID) | Bit(VQ_CDC) | Bit(VQ_Remote);

// Any matches every peer type, Esp matches only a ptESP peer, and Other matches every peer except
// ptESP, so an Esp row and an Other row for the same types never both match.
enum class TPeerMatch : std::uint8_t { Any, Esp, Other };

}  // namespace

TVQ_ReportDevice::TVQ_ReportDevice(TVQ_BaseDevice* aDevice, int aLogId, int aMultiId, const TVQ_Clock* clock)
    : FContext(aDevice, aLogId, aMultiId, clock) {
  // With no device nothing is chosen and FLines stays null; the read methods return early on a
  // null device before they touch any framer.
  if (aDevice == nullptr) return;
  // The flag is set before ChooseByDevice runs, the same way CheckDeviceError sets it after an
  // overflow or reconnect, because these streams may begin in the middle of a frame.
  FContext.SetIgnoreNextFormatError((kUsbLike & Bit(aDevice->DevType())) != 0);
  ChooseByDevice();
}

TVQ_ReportDevice::~TVQ_ReportDevice() = default;

// ---- the choice of framers ----

TVQ_Framer& TVQ_ReportDevice::Of(TFramerKind kind) {
  // Framers are made on first request and kept for the object's lifetime, so switching away from a
  // kind and back reuses the same framer with its stream state intact.
  auto& slot = FFramers[static_cast<std::size_t>(kind)];
  if (slot != nullptr) return *slot;
  // Every framer gets the shared context plus this object as its TVQ_FramerSwitch, through which
  // it can call Change or reach the line and record paths.
  TVQ_FramerSwitch& self = *this;
  switch (kind) {
    case TFramerKind::fkUsb: slot = std::make_unique<TVQ_UsbFramer>(FContext, self, false); break;
    // fkCan reuses the USB framer class and differs only in the constructor flag.
    case TFramerKind::fkCan: slot = std::make_unique<TVQ_UsbFramer>(FContext, self, true); break;
    case TFramerKind::fkSerial: {
      auto serial = std::make_unique<TVQ_SerialFramer>(FContext, self);
      // FSerial and FEsp are typed views of framers that FFramers owns, so they stay valid for the
      // object's lifetime and remain null until that kind is first made.
      FSerial = serial.get();
      slot = std::move(serial);
      break;
    }
    case TFramerKind::fkEsp: {
      auto esp = std::make_unique<TVQ_EspFramer>(FContext, self);
      FEsp = esp.get();
      slot = std::move(esp);
      break;
    }
    case TFramerKind::fkBinaryFile: slot = std::make_unique<TVQ_BinaryFileFramer>(FContext, self); break;
    case TFramerKind::fkTextFile: slot = std::make_unique<TVQ_TextFileFramer>(FContext, self); break;
    case TFramerKind::fkTcpString: slot = std::make_unique<TVQ_TcpStringFramer>(FContext, self); break;
    case TFramerKind::fkArchive: slot = std::make_unique<TVQ_ArchiveFramer>(FContext, self); break;
    case TFramerKind::fkSimulator: slot = std::make_unique<TVQ_SimulatorFramer>(FContext, self); break;
    case TFramerKind::fkValues: slot = std::make_unique<TVQ_ValueFramer>(FContext, self); break;
  }
  return *slot;
}

void TVQ_ReportDevice::ChooseByDevice() {
  using K = TFramerKind;
  using C = TCommandRule;
  // One row of the choice table: the types and peer it matches, the line framer, whether that
  // framer also serves records, and the command rules for the line and record paths.
  struct TRow {
    std::uint32_t Types;
    TPeerMatch Peer;
    K Lines;
    bool Records;  // the line framer also serves records
    C Commands;
    C RecordCommands;
  };
  // The first matching row wins. For example, a serial device whose peer is ptESP gets the ESP
  // framer for lines and records with crBase; any other peer gets the serial framer, crSerial for
  // lines, crBase for records, and no record framer.
  static constexpr TRow kRows[] = {
      {Bit(VQ_Serial), TPeerMatch::Esp, K::fkEsp, true, C::crBase, C::crBase},
      {Bit(VQ_Serial), TPeerMatch::Other, K::fkSerial, false, C::crSerial, C::crBase},
      {kUsbLike, TPeerMatch::Esp, K::fkEsp, true, C::crBase, C::crBase},
      {kUsbLike, TPeerMatch::Other, K::fkUsb, false, C::crBase, C::crBase},
      {Bit(VQ_BinFile), TPeerMatch::Esp, K::fkEsp, true, C::crFile, C::crFile},
      {Bit(VQ_BinFile), TPeerMatch::Other, K::fkBinaryFile, false, C::crFile, C::crFile},
      {Bit(VQ_TxtFile), TPeerMatch::Any, K::fkTextFile, false, C::crFile, C::crFile},
      {Bit(VQ_CAN_Dizid), TPeerMatch::Any, K::fkCan, false, C::crBase, C::crBase},
      {Bit(VQ_TCP_Device), TPeerMatch::Any, K::fkTcpString, false, C::crBase, C::crNone},
      {Bit(VQ_TCP_Archive), TPeerMatch::Any, K::fkArchive, false, C::crBase, C::crNone},
      {Bit(VQ_Simul), TPeerMatch::Any, K::fkSimulator, true, C::crDemo, C::crDemo},
      {Bit(VQ_TRNNet), TPeerMatch::Any, K::fkValues, true, C::crNone, C::crNone},
  };
  TVQ_BaseDevice& device = FContext.Device();
  const std::uint32_t type = Bit(device.DevType());
  const bool esp = device.PeerType() == ptESP;
  for (const TRow& row : kRows) {
    if ((row.Types & type) == 0) continue;
    if ((row.Peer == TPeerMatch::Esp && !esp) || (row.Peer == TPeerMatch::Other && esp)) continue;
    FLines = &Of(row.Lines);
    // Without Records the record path stays null, so GetReportStruct goes through
    // UnknownGetReportStruct.
    FRecords = row.Records ? FLines : nullptr;
    FCommands = row.Commands;
    FRecordCommands = row.RecordCommands;
    return;
  }
  // Raw recordings and raw-data devices get no framing here.
  FLines = nullptr;
  // With FLines null, DeviceGetReport answers VQ_Err_BadFormat with this same text unless a
  // command is due.
  FContext.Log(".Create: no report handler for device type " + DeviceTypeName(device.DevType()));
}

// Framers call this through TVQ_FramerSwitch once the stream shows other framing is needed; each
// case changes only the pointers and rules it names.
void TVQ_ReportDevice::Change(TFramerChange change) {
  switch (change) {
    case TFramerChange::fcByDevice:
      ChooseByDevice();
      return;
    case TFramerChange::fcDemoData:
      FLines = &Of(TFramerKind::fkSimulator);
      return;
    // A ptESP peer has no serial echo, so crSerial falls back to crBase, while every other command
    // rule is kept.
    case TFramerChange::fcPeerEsp:
      FLines = FRecords = &Of(TFramerKind::fkEsp);
      if (FCommands == TCommandRule::crSerial) FCommands = TCommandRule::crBase;
      return;
    case TFramerChange::fcRecordsEsp:
      FRecords = &Of(TFramerKind::fkEsp);
      return;
    // A file holding ptESP data moves both paths to the ESP framer, and record calls then send
    // queued commands by the base rule instead of dropping them as the file rule does.
    case TFramerChange::fcFileEsp:
      FLines = FRecords = &Of(TFramerKind::fkEsp);
      FRecordCommands = TCommandRule::crBase;
      return;
    case TFramerChange::fcFileUsb:
      FLines = &Of(TFramerKind::fkUsb);
      return;
    case TFramerChange::fcFileSerial:
      FLines = &Of(TFramerKind::fkSerial);
      return;
  }
}

// ---- reading ----

TVQ_Result TVQ_ReportDevice::DeviceGetReport(std::string& report) {
  // The report is cleared first, so every early return and every empty read hands back an empty
  // report.
  report.clear();
  if (FContext.DevicePtr() == nullptr) return VQ_No_Err;
  if (FContext.Device().CallerWorkPending()) FContext.Device().RunCallerWork();
  TVQ_Result result;
  try {
    // This is the alternation: after a report, CmdModeIfWaiting sets rxCommand when a command
    // waits, and that call sends it instead of reading; under crNone the line framer serves the
    // call and the queue waits.
    if (FContext.RxMode() == rxCommand && FCommands != TCommandRule::crNone) {
      result = ProcessCommand(FCommands, report);
    } else if (FLines != nullptr) {
      result = FLines->GetReport(report);
    } else {
      report = "GetReport: no report handler for device type " + DeviceTypeName(FContext.Device().DevType());
      result = VQ_Err_BadFormat;
    }
  } catch (const std::exception& e) {
    // The exception is logged with its class name and rethrown unchanged.
    FContext.LogErr(".DeviceGetReport EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  // A broken frame marked to be ignored becomes the same answer as no data: an empty report and
  // VQ_No_Err.
  if (result == VQ_Err_BadFormatIgnore) {
    report.clear();
    result = VQ_No_Err;
  }
  return result;
}

TVQ_Result TVQ_ReportDevice::GetReportStruct(TVQ_ReportStruct& record) {
  record.Clear();
  if (FContext.DevicePtr() == nullptr) return VQ_No_Err;
  if (FContext.Device().CallerWorkPending()) FContext.Device().RunCallerWork();
  try {
    // The record path uses the record command rule, which can differ from the line rule; for
    // example, TCP devices send commands on lines but not on records.
    if (FContext.RxMode() == rxCommand && FRecordCommands != TCommandRule::crNone)
      return ProcessCommandStruct(FRecordCommands, record);
    return RecordPath(record);
  } catch (const std::exception& e) {
    FContext.LogErr(".GetReportStruct EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
}

TVQ_Result TVQ_ReportDevice::RecordPath(TVQ_ReportStruct& record) {
  return FRecords != nullptr ? FRecords->GetReportStruct(record) : UnknownGetReportStruct(record);
}

TVQ_Result TVQ_ReportDevice::UnknownGetReportStruct(TVQ_ReportStruct& record) {
  // The peer type may have become known since the framers were chosen.
  if (FContext.Device().PeerType() == ptESP) {
    Change(TFramerChange::fcRecordsEsp);
    return FRecords->GetReportStruct(record);
  }
  record.SetError(VQ_DLL_internalError, "Structured reports not supported for this device");
  return VQ_DLL_internalError;
}

// This is the default for framers that do not override it; it is the same error
// UnknownGetReportStruct returns.
TVQ_Result TVQ_Framer::GetReportStruct(TVQ_ReportStruct& record) {
  record.SetError(VQ_DLL_internalError, "Structured reports not supported for this device");
  return VQ_DLL_internalError;
}

// ---- commands ----

TVQ_Result TVQ_ReportDevice::ProcessCommand(TCommandRule rule, std::string& report) {
  switch (rule) {
    case TCommandRule::crSerial:
      // FSerial is set only once the serial framer has been made, so without it the base rule
      // sends the command.
      return FSerial != nullptr ? FSerial->ProcessCommand(report) : FContext.BaseProcessCommand(report);
    case TCommandRule::crFile:
      return FileProcessCommand(report);
    case TCommandRule::crDemo:
      return DemoProcessCommand(report);
    case TCommandRule::crBase:
    case TCommandRule::crNone:
      break;
  }
  return FContext.BaseProcessCommand(report);
}

TVQ_Result TVQ_ReportDevice::ProcessCommandStruct(TCommandRule rule, TVQ_ReportStruct& record) {
  std::string text;
  // The command runs on the text path; an error becomes the record's error, and success gives a
  // cleared record, the same as no data.
  const TVQ_Result result = ProcessCommand(rule, text);
  TVQ_ReportContext::CommandAsRecord(result, text, record);
  return result;
}

TVQ_Result TVQ_ReportDevice::FileProcessCommand(std::string& report) {
  report.clear();
  // Each call in command mode takes at most one queued command, logs it as hex and never writes
  // it, so a replay's queue drains one command per call.
  if (FContext.HasCommands()) FContext.Log(".FileProcessCommand: ignore " + BytesToHex(FContext.TakeCommand()));
  FContext.SetRxMode(rxData);
  return VQ_No_Err;
}

TVQ_Result TVQ_ReportDevice::DemoProcessCommand(std::string& report) {
  // Only the simulator device answers commands, by the base rule; demo data on a real card refuses
  // them.
  if (FContext.Device().DevType() == VQ_Simul) return FContext.BaseProcessCommand(report);
  // Demo data on a real card: the command is dropped so the queue cannot stall on it.
  if (FContext.HasCommands()) FContext.TakeCommand();
  FContext.SetRxMode(rxData);
  report = "Commands not supported";
  return VQ_DLL_internalError;
}

TVQ_Result TVQ_ReportDevice::SendCommand(const std::string& Value) {
  TVQ_BaseDevice* device = FContext.DevicePtr();
  if (device == nullptr) return VQ_DeviceNotConnected;
  TVQ_Result result = VQ_No_Err;
  FLastCommandError.clear();
  try {
    std::uint32_t d = device->GetDelayNextCmdMs();
    // A 1 ms delay on a ptESP peer that awaits no response is cleared, so the command can be
    // written now rather than queued.
    if (d == 1 && device->PeerType() == ptESP && device->CmdResponse() == crt_none) {
      device->SetDelayNextCmdMs(0);
      d = 0;
    }
    const std::string hex = BytesToHex(Value);
    // The order matters: a delay, a running command or an awaited response queues the command; a
    // direct write happens only when the device keeps a command list and the local queue is empty,
    // so earlier queued commands are never overtaken.
    if (d > 0) {
      FContext.Log(".SendCommand: delay cmd for " + std::to_string(d) + " -> add to CmdList=" + hex);
      FContext.QueueCommand(Value);
    } else if (FContext.RxMode() == rxCommand) {
      FContext.Log(".SendCommand: Command is running");
      FContext.QueueCommand(Value);
    } else if (device->CmdResponse() != crt_none) {
      FContext.Log(".SendCommand: Wait CmdResponse " + CmdResponseName(device->CmdResponse()));
      FContext.QueueCommand(Value);
    } else if (device->HasCommandList() && !FContext.HasCommands()) {
      if (!FContext.WriteToDevice(Value)) {
        std::string text;
        result = FContext.CheckDeviceError(text);
        // The device's pending error supplies the result and the text; with no pending error the
        // result is VQ_WriteError and the text stays empty.
        if (result == VQ_No_Err) result = VQ_WriteError;
        FContext.LogErr(".SendCommand: " + hex + " failed(" + ResultName(result) + ")=" + text);
        FLastCommandError = text;
      }
    } else {
      FContext.Log(".SendCommand: add to CmdList=" + hex);
      FContext.QueueCommand(Value);
    }
    // Sending a version command clears VersionReceived, so the answer is taken as new instead of
    // being dropped as a repeated version report.
    if (result == VQ_No_Err && IsVersionCmd(AsBytes(Value))) {
      FContext.SetVersionReceived(false);
      FContext.Log(".SendCommand: version command");
    }
  } catch (const std::exception& e) {
    FContext.LogErr(".SendCommand failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what());
    throw;
  }
  return result;
}

int TVQ_ReportDevice::PendingCmdsCount() const {
  const int own = static_cast<int>(FContext.QueuedCommands());
  const TVQ_BaseDevice* device = FContext.DevicePtr();
  // For example, 2 commands queued here and 3 held by the device give 5.
  return device == nullptr ? own : own + FContext.Device().GetPendingCmdsCount();
}

// ---- state ----

void TVQ_ReportDevice::ReSync() {
  FContext.Log(".ReSync");
  // Device time restarts at 0 instead of -1, so TrackDeviceTime keeps adding header intervals
  // until the next time stamp.
  FContext.SetDeviceMs(0);
  if (FContext.DevicePtr() != nullptr) FContext.Device().Counters().AddReSync();
}

void TVQ_ReportDevice::ResetLastFPGA() {
  if (FEsp != nullptr) {
    FEsp->ResetLastFPGA();
    return;
  }
  // Without an ESP framer there is no FPGA time to reset; LastFPGA() then reports -1, as this log
  // line shows.
  FContext.Log(".ResetLastFPGA -1 -> -1");
}

// Reads and resets the flag only when a serial framer exists; otherwise the result is false.
bool TVQ_ReportDevice::SerialBufferCleared() { return FSerial != nullptr && FSerial->TakeBufferCleared(); }

TVQ_Statistics TVQ_ReportDevice::GetStatistics() const {
  return FContext.DevicePtr() != nullptr ? FContext.Device().GetStatistics() : TVQ_Statistics{};
}

std::string TVQ_ReportDevice::GetFWVersionNumberString() const {
  const TVQ_VersionFields& version = FContext.Version();
  if (FContext.DevicePtr() != nullptr && FContext.Device().PeerType() == ptESP)
    return std::to_string(version.FMajor) + "." + std::to_string(version.FMinor);
  return std::to_string(version.FVersion);
}

}  // namespace vq
