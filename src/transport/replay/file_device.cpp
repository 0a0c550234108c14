/*
 * Replays a recorded file as a device. The constructor opens the file and picks the device type
 * from its name. ReadFileIntoBuffer copies as much of the file as fits into the receive buffer,
 * and binary and raw files are then read, peeked and confirmed through the base device. A report
 * text file is served line by line by ReadTextLine, and its peeks and confirms read and seek in
 * the file itself. A wait set by SetWaitMs holds back reads and peeks until it runs out, or sleeps
 * through it with blocking I/O. Writes are accepted and discarded.
 */
#include "transport/replay/file_device.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace vq {

namespace {
// Shared by all file devices: each new one takes the next number, from 1 on, as its serial number.
std::atomic<std::int32_t> gFileDeviceCount{0};
// Large enough that a refill of the whole receive buffer takes few reads.
constexpr std::size_t kChunk = 65536;
// Most bytes moved from the receive buffer into FRawLine per step while looking for a line end.
constexpr std::uint32_t kTextTake = 700;
// Far beyond any report line (the exports hand out at most 1024 bytes of one).
constexpr std::size_t kMaxTextLine = 65536;
}  // namespace

// Matches a substring anywhere in the path, so a directory part counts too; any other name is a
// binary file.
TVQ_DeviceType TVQ_FileDeviceItem::TypeForName(const std::string& filename) {
  if (filename.find("VQ_ReportData.txt") != std::string::npos) return VQ_TxtFile;
  if (filename.find("VQ_RawData.bin") != std::string::npos) return VQ_RawFile;
  return VQ_BinFile;
}

TVQ_FileDeviceItem::TVQ_FileDeviceItem(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                       const std::string& filename, const TVQ_Clock* clock)
    : TVQ_BaseDevice(aLogId, aMultiId, TypeForName(filename), aReceiveEvent, aDoResetEvent, clock,
                     TReceiveFiller::rfCallerOnly) {
  log::Info(aLogId, "TVQ_FileDeviceItem.Create filename=" + filename);
  FHasCommandList = true;
  // A report file is peeked in the file itself, never in the queue.
  FOwnPeekAlways = FDevType == VQ_TxtFile;
  // A missing or unreadable file fails construction: the error is set and logged, then thrown.
  if (!FDataStream.Open(filename, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                        platform::FileShare::DenyWrite)) {
    const std::string text = "Cannot open file \"" + filename + "\". " +
                             platform::SystemErrorText(FDataStream.LastError());
    SetError(VQ_DeviceNotFound, text);
    LogError("FileDeviceItem: " + text);
    throw EVQ_Exception(text);
  }
  FFilename = filename;
  FDevicePath = filename;
  Card().SetSerialNumber(gFileDeviceCount.fetch_add(1) + 1);
  LogInfo("TVQ_FileDeviceItem.Create SerialNumberValue=" + IntToHex(static_cast<std::uint32_t>(Card().SerialNumber()), 8));
}

TVQ_FileDeviceItem::~TVQ_FileDeviceItem() { FDataStream.Close(); }

// Returns whether the replay is at its end. A closed stream, or a file that does not loop, sets
// end of file. With LoopForEver the file is rewound, and the end counts only once the receive
// buffer is empty.
bool TVQ_FileDeviceItem::SetEOF() {
  if (!FDataStream.IsOpen()) {
    SetError(VQ_Err_EndOfFile, "File " + FFilename + " already closed");
    LogError("FileDeviceItem.SetEOF " + ErrorMessage());
    return true;
  }
  if (LoopForEver) {
    FDataStream.Seek(0);
    return FReceiveBuffer->Amount() == 0;
  }
  SetError(VQ_Err_EndOfFile, "File " + FFilename + " EOF reached");
  LogInfo("FileDeviceItem.SetEOF " + ErrorMessage() + ", Bytes left=" + std::to_string(FReceiveBuffer->Amount()));
  return true;
}

// Copies min(bytes left in the file, free space in the receive buffer) in chunks of at most
// kChunk. Example: 200000 left and 150000 free → reads of 65536, 65536 and 18928. At the file's
// end it rewinds when looping; otherwise it marks end of file and returns false.
bool TVQ_FileDeviceItem::ReadFileIntoBuffer() {
  if (!FDataStream.IsOpen()) return false;
  std::int64_t left = FDataStream.Size() - FDataStream.Position();
  if (left <= 0) {
    if (!LoopForEver) {
      SetEOF();
      LogInfo("FileDevice.ReadFileIntoBuffer: EOF");
      return false;
    }
    FDataStream.Seek(0);
    left = FDataStream.Size();
  }
  const std::int64_t available = FReceiveBuffer->AvailableSpace();
  // A full receive buffer makes n 0, and the refill succeeds without reading.
  std::int64_t n = std::min(left, available);
  LogInfo("FileDevice.ReadFileIntoBuffer: " + std::to_string(n) + " Bytes aus Datei lesen");
  // Kept between refills: a refill then neither allocates nor clears its transfer buffer.
  if (FReadChunk.empty()) FReadChunk.resize(kChunk);
  std::vector<char>& chunk = FReadChunk;
  while (n > 0) {
    const auto asked = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(kChunk)));
    const std::int64_t got = FDataStream.Read(chunk.data(), asked);
    // A short read is logged but its bytes are still used.
    if (got != static_cast<std::int64_t>(asked)) {
      LogError("FileDevice.ReadFileIntoBuffer.Read: soll=" + std::to_string(asked) + ", ist=" + std::to_string(got));
    }
    if (got <= 0) {
      // A read that returns nothing before the end would otherwise loop for ever.
      SetError(VQ_Err_EndOfFile, "File " + FFilename + " read failed before its end");
      return false;
    }
    if (!FReceiveBuffer->WriteAnsiString(std::string_view(chunk.data(), static_cast<std::size_t>(got)))) {
      const std::string message = "FileDevice.ReadFileIntoBuffer.Write failed: anz=" + std::to_string(got) +
                                  ", Available=" + std::to_string(available);
      SetError(VQ_Err_ReceiveBufferOverflow, message);
      LogError(message);
      return false;
    }
    n -= got;
  }
  return true;
}

bool TVQ_FileDeviceItem::OpenPort(std::string& ErrorMsg) {
  ErrorMsg.clear();
  // The partial text line is dropped even when the port is already open.
  FRawLine.clear();
  if (FPortIsOpened) return true;
  if (ErrorCode() == VQ_DeviceNotFound) return false;
  LogInfo("### Open FileDevice " + FFilename + " ###");
  // The first refill decides the open; on failure the error text is returned and the file is
  // closed, so later refills return false.
  if (ReadFileIntoBuffer()) {
    FPortIsOpened = true;
    QuitError();
    LogInfo("### Opened FileDevice " + FFilename + " ###");
    return true;
  }
  LogError("### Failed Open FileDevice " + FFilename + " ###");
  ErrorMsg = ErrorMessage();
  FDataStream.Close();
  return false;
}

void TVQ_FileDeviceItem::ClosePort() {
  if (FPortIsOpened || FDataStream.IsOpen()) {
    LogInfo("### Close FileDevice " + FFilename + " ###");
    FDataStream.Close();
    FPortIsOpened = false;
  } else {
    LogInfo("FileDevice.ClosePort already closed");
  }
}

bool TVQ_FileDeviceItem::CheckReplayEnded() {
  LogInfo("FileDevice.CheckDeviceClosed");
  // A text file ends once end of file is recorded; other files end when a refill fails, and a
  // successful refill also tops up the buffer.
  const bool ended = FDevType == VQ_TxtFile ? ErrorCode() == VQ_Err_EndOfFile : !ReadFileIntoBuffer();
  if (ended) ClosePort();
  return ended;
}

void TVQ_FileDeviceItem::CheckDeviceClosed() { CheckReplayEnded(); }

// Rewinds and reads from the start again: the buffer and its cleared flag are reset, and the port
// is marked closed so OpenPort refills.
void TVQ_FileDeviceItem::ResetDevice() {
  if (!FDataStream.IsOpen()) return;
  LogInfo("TVQ_FileDeviceItem.ResetDevice");
  FDataStream.Seek(0);
  FPortIsOpened = false;
  FReceiveBuffer->Clear();
  (void)FReceiveBuffer->BufferCleared();
  std::string ignored;
  OpenPort(ignored);
}

bool TVQ_FileDeviceItem::DeviceWrite(const std::string&) { return true; }

void TVQ_FileDeviceItem::StoreWaitMs(std::uint32_t ms) {
  FWaitMs = ms;
  // While a wait runs every peek must come here to honour it.
  FOwnPeekAlways = ms != 0 || FDevType == VQ_TxtFile;
}

void TVQ_FileDeviceItem::SetWaitMs(std::uint32_t ms) {
  StoreWaitMs(ms);
  // The wait counts from now.
  FLastRead = NowMs();
  LogInfo("FileDevice.SetWaitMs " + std::to_string(ms));
}

void TVQ_FileDeviceItem::SetTimestampReceived(bool Value) {
  if (Value && !FTimestampReceived) {
    LogInfo("FileDevice.SetTimestampReceived");
    FTimestampReceived = true;
  }
}

// Example: a 500 ms wait set at tick 1000 leaves 300 at tick 1200; at 1500 or later the wait is
// cleared and 0 returned. Unsigned subtraction keeps this right across a tick wrap.
std::uint32_t TVQ_FileDeviceItem::RemainingWait() {
  if (FWaitMs == 0) return 0;
  const std::uint32_t elapsed = NowMs() - FLastRead;
  if (elapsed < FWaitMs) return FWaitMs - elapsed;
  StoreWaitMs(0);
  return 0;
}

// true lets the caller go on. Without blocking I/O it returns false while a wait remains; with
// blocking I/O it sleeps out the rest.
bool TVQ_FileDeviceItem::HonourWait(const char* blockingLog, bool logNonBlocking) {
  const std::uint32_t r = RemainingWait();
  if (r == 0) return true;
  if (!FBlockingIO) {
    if (logNonBlocking) LogInfo("FileDevice.DeviceRead remaining wait [ms] " + std::to_string(r));
    return false;
  }
  LogInfo(std::string(blockingLog) + std::to_string(r));
  // Woken by another export: the rest of the wait is honoured by the next read.
  if (!SleepUnlessWoken(r)) return false;
  StoreWaitMs(0);
  return true;
}

std::string TVQ_FileDeviceItem::DeviceRead(int len) {
  if (!HonourWait("FileDevice.DeviceRead BlockingIO wait [ms] ", true)) return {};
  // A text file gives one line per read, whatever len is.
  if (FDevType != VQ_TxtFile) return TVQ_BaseDevice::DeviceRead(len);
  const std::string line = ReadTextLine();
  if (!line.empty()) {
    // A line containing 7016 or 7015 marks time stamps as received.
    if (line.find("7016") != std::string::npos || line.find("7015") != std::string::npos) SetTimestampReceived(true);
  } else {
    // An empty result, which a blank line also gives, checks whether the replay has ended.
    CheckDeviceClosed();
  }
  return line;
}

std::string TVQ_FileDeviceItem::ReadTextLine() {
  // A line ends at LF, with or without the CR before it: report files written on Linux or
  // edited there replay as those written by the library. The search resumes where the
  // last one stopped, so a long line costs one pass.
  std::size_t searched = 0;
  auto lineEnd = [&] {
    const auto end = FRawLine.find('\n', searched);
    searched = end == std::string::npos ? FRawLine.size() : end;
    return end;
  };
  auto takeLine = [&](std::size_t end) {
    // Example: "ab\r\n" gives "ab", and erasing up to end + 1 removes both the CR and the LF.
    const std::size_t cut = end > 0 && FRawLine[end - 1] == '\r' ? end - 1 : end;
    std::string line = FRawLine.substr(0, cut);
    FRawLine.erase(0, end + 1);
    return platform::InternalToAnsi(line);
  };
  if (const auto end = lineEnd(); end != std::string::npos) return takeLine(end);
  // Refills from the file only when the receive buffer is empty.
  if (FReceiveBuffer->Amount() == 0) {
    LogError("FileDeviceItem.ReadRawLine GetBufferAmount=0");
    if (!ReadFileIntoBuffer()) LogError("FileDeviceItem.ReadRawLine failed: EOF");
  }
  // Lines may be longer than one take: keep taking until a line end, the end of the file,
  // or a length no report line has (a file without line ends is not read whole into memory).
  while (FRawLine.size() < kMaxTextLine && FReceiveBuffer->Amount() > 0) {
    const auto take = std::min<std::uint32_t>(kTextTake, static_cast<std::uint32_t>(FReceiveBuffer->Amount()));
    FRawLine += platform::AnsiToInternal(FReceiveBuffer->ReadAnsiString(take).c_str());
    if (const auto end = lineEnd(); end != std::string::npos) return takeLine(end);
    // A drained buffer is refilled, so one line can span several refills.
    if (FReceiveBuffer->Amount() == 0) ReadFileIntoBuffer();
  }
  if (FRawLine.size() >= kMaxTextLine) {
    // The first kMaxTextLine bytes go out as a line; the rest begins the next one.
    std::string line = FRawLine.substr(0, kMaxTextLine);
    FRawLine.erase(0, kMaxTextLine);
    LogError("FileDeviceItem.ReadRawLine: no line end within " + std::to_string(kMaxTextLine) + " bytes");
    return platform::InternalToAnsi(line);
  }
  // The last line of a file needs no line end.
  std::string line = std::move(FRawLine);
  // After the move FRawLine is in an unspecified state, so it is cleared before reuse.
  FRawLine.clear();
  return platform::InternalToAnsi(line);
}

// For a text file, reads one byte at the file position and seeks back, so the peek moves nothing.
// An empty receive buffer is handled as the end.
bool TVQ_FileDeviceItem::PeekChar(std::uint8_t& Zeichen) {
  if (!HonourWait("FileDevice.PeekChar BlockingIO wait [ms] ", false)) return false;
  if (FDevType != VQ_TxtFile) return TVQ_BaseDevice::PeekChar(Zeichen);
  if (!FDataStream.IsOpen()) return false;
  const std::int32_t amount = FReceiveBuffer->Amount();
  if (amount == 0) {
    if (SetEOF()) LogInfo("FileDevice.PeekChar: " + ErrorMessage());
    return false;
  }
  char c = 0;
  const std::int64_t pos = FDataStream.Position();
  if (FDataStream.Read(&c, 1) != 1) {
    LogError("FileDevice.PeekChar.Read: len=1, anz=0, amount=" + std::to_string(amount));
    return false;
  }
  FDataStream.Seek(pos);
  Zeichen = static_cast<std::uint8_t>(c);
  return true;
}

std::string TVQ_FileDeviceItem::PeekAnsi(int len) {
  if (!HonourWait("FileDevice.PeekData BlockingIO wait [ms] ", false)) return {};
  if (FDevType != VQ_TxtFile) return TVQ_BaseDevice::PeekAnsi(len);
  if (!FDataStream.IsOpen() || len <= 0) return {};
  const std::int32_t amount = FReceiveBuffer->Amount();
  // Fewer than len bytes in the receive buffer is handled as the end, and nothing is returned.
  if (amount < len) {
    if (amount > 0) LogError("FileDevice.PeekData: len=" + std::to_string(len) + ", amount=" + std::to_string(amount));
    if (SetEOF()) LogInfo("FileDevice.PeekData: " + ErrorMessage());
    return {};
  }
  std::string data(static_cast<std::size_t>(len), '\0');
  const std::int64_t pos = FDataStream.Position();
  const std::int64_t got = FDataStream.Read(data.data(), data.size());
  if (got != len) {
    LogError("FileDevice.PeekData.Read: len=" + std::to_string(len) + ", anz=" + std::to_string(got) +
             ", amount=" + std::to_string(amount));
  }
  // A short read returns only the bytes read; a negative count gives an empty string.
  data.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  FDataStream.Seek(pos);
  return data;
}

// For a text file, confirming moves the file position forward.
bool TVQ_FileDeviceItem::ConfirmPeekedData(std::uint32_t len) {
  if (FDevType != VQ_TxtFile) return TVQ_BaseDevice::ConfirmPeekedData(len);
  // Only the low 16 bits count: 0x10005 becomes 5.
  len &= 0xFFFF;
  if (!FDataStream.IsOpen()) return false;
  const std::int32_t amount = FReceiveBuffer->Amount();
  if (amount < static_cast<std::int32_t>(len)) {
    LogError("FileDevice.ConfirmPeekedData: len=" + std::to_string(len) + ", amount=" + std::to_string(amount));
    if (SetEOF()) LogInfo("FileDevice.ConfirmPeekedData: " + ErrorMessage());
    return false;
  }
  if (!FDataStream.Seek(FDataStream.Position() + len)) {
    SetError(VQ_Err_EndOfFile, "FileDevice.ConfirmPeekedData seek failed");
    return false;
  }
  return true;
}

}  // namespace vq
