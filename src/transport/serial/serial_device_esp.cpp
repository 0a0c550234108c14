// The serial device's side of the reader thread of a ptESP card: its start and end, the
// command queue, and the read step that feeds the ESP stream and routes what it delivers.
#include "foundation/logger.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"
#include "transport/serial/serial_device.hpp"

namespace vq {

namespace {
constexpr std::uint32_t kStopWaitMs = 3000;

std::string QueueEntry(const std::string& command) {
  return CommandText(BuildCommandQueueEntry(wire_bytes::AsBytes(command)));
}
}  // namespace

bool TVQ_SerialDevice::ReaderThreadRunning() const { return FReader && !FReader->Terminated(); }

void TVQ_SerialDevice::StartReaderThread() {
  ReapReaderThread();
  FStream.ForgetRepeats();
  FReader = std::make_unique<TVQ_SerialThread>(FLogId, static_cast<TVQ_SerialReaderSteps&>(*this));
  FReader->Start();
}

void TVQ_SerialDevice::ReapReaderThread() {
  if (!FReader) return;
  FReader->Terminate("stopped by the device");
  // A thread that does not confirm its end during an unload keeps its object.
  if (FReader->Join())
    FReader.reset();
  else
    static_cast<void>(FReader.release());
}

void TVQ_SerialDevice::TerminateReaderThread(const std::string& reason) {
  LogInfo(".TerminateReaderThread ######## TERMINATED: " + reason);
  if (FReader) FReader->Terminate(reason);
}

bool TVQ_SerialDevice::QueueCommand(const std::string& cmd) {
  if (!ReaderThreadRunning() || cmd.empty() || cmd.size() > 255) return false;
  FReader->AddCommand(QueueEntry(cmd));
  return true;
}

bool TVQ_SerialDevice::QueueFirst(const std::string& command) {
  const std::string entry = QueueEntry(command);
  if (!ReaderThreadRunning() || entry.empty()) return false;  // empty: too long for its length byte
  FReader->AddCommandFirst(entry);
  return true;
}

bool TVQ_SerialDevice::SendStopCmd() {
  SetCmdResponse(crt_none);
  auto waitSent = [this] {
    if (!ReaderThreadRunning()) return;
    if (!FReader->WaitQueueEmpty(kStopWaitMs)) LogError(".SendStopCmd: commands not sent in time");
  };
  bool ok = true;
  if (FContextTool) {
    ok = QueueCommand(CommandText(BuildEndDownloadCmd()));
    waitSent();
  }
  if (ok) {
    ok = QueueCommand(CommandText(BuildStopCmd()));
    waitSent();
  }
  return ok;
}

// ---- the reader thread's turns ----

bool TVQ_SerialDevice::CommandMayGo(bool resumption) {
  const std::uint32_t delay = GetDelayNextCmdMs();
  if (delay > 1) return false;
  if (delay == 1) SetDelayNextCmdMs(0);
  // A resumption request does not wait for the confirmation of an earlier command: that
  // confirmation may lie in the very data the card is asked to repeat.
  return resumption || CmdResponse() == crt_none;
}

void TVQ_SerialDevice::WriteCommand(const std::string& entry) {
  if (SerialWrite(entry) && FStream.CommandWritten(entry.substr(1))) FResetCmdSent = true;
}

void TVQ_SerialDevice::ReadStep() {
  if (!FStream.HasHeader()) {
    const std::string got = SerialReadAnsi(FStream.Missing());
    if (got.empty()) {
      FStream.NothingRead();
      if (InvalidHandleError()) TerminateReaderThread("invalid handle");
      return;
    }
    FStream.Append(got);
    if (!FStream.HasHeader()) return;
  }
  if (!FStream.CheckHeader()) return;
  if (FStream.Missing() > 0) {
    const std::string got = SerialReadAnsi(FStream.Missing());
    if (got.empty()) {
      FStream.NothingRead();
      return;
    }
    FStream.Append(got);
    if (FStream.Missing() > 0) {
      if (InvalidHandleError()) TerminateReaderThread("invalid handle");
      return;
    }
  }
  FRecoverAfterReset = false;
  const TVQ_ESPStream::TReport report = FStream.TakeReport();
  if (!report.Deliver) return;
  FRouter.Route(report.Bytes, report.Header, FOpt7019);
  FStream.Confirm(report.Header);
}

}  // namespace vq
