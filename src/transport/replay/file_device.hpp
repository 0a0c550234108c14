// Replays a recorded file as if a card were attached: no thread of its own; every
// read on the caller's thread refills the receive buffer from the file when it runs
// empty. Binary files carry the byte stream as the card sent it, report files one
// report line per text line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "device/base_device.hpp"
#include "foundation/datetime.hpp"
#include "platform/file.hpp"

namespace vq {

class TVQ_FileDeviceItem : public TVQ_BaseDevice {
 public:
  // Throws EVQ_Exception (after setting VQ_DeviceNotFound) when the file cannot be opened.
  TVQ_FileDeviceItem(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                     const std::string& filename, const TVQ_Clock* clock = nullptr);
  ~TVQ_FileDeviceItem() override;

  void CheckDeviceClosed() override;
  void ResetDevice() override;
  void ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  std::string DeviceRead(int len) override;
  bool DeviceWrite(const std::string& Data) override;
  bool ConfirmPeekedData(std::uint32_t len) override;
  std::string PeekAnsi(int len) override;
  bool PeekChar(std::uint8_t& Zeichen) override;

  const std::string& Filename() const { return FFilename; }
  bool TimestampReceived() const { return FTimestampReceived; }
  void SetTimestampReceived(bool Value);
  void TimestampSeen() override { SetTimestampReceived(true); }
  std::uint32_t WaitMs() const { return FWaitMs; }
  void SetWaitMs(std::uint32_t ms);
  bool LoopForEver = false;
  std::string ToString() const { return "VQ_File: Filename=" + FFilename; }

  // Device type a file name selects.
  static TVQ_DeviceType TypeForName(const std::string& filename);
  // Ends the replay when nothing more can be read; true when it ended.
  bool CheckReplayEnded();

 private:
  bool ReadFileIntoBuffer();
  bool SetEOF();
  std::uint32_t RemainingWait();
  void StoreWaitMs(std::uint32_t ms);
  // Sleeps out the remaining wait when blocking; false when the call must return empty.
  bool HonourWait(const char* blockingLog, bool logNonBlocking);
  std::string ReadTextLine();

  platform::File FDataStream;
  std::string FFilename;
  std::string FRawLine;
  std::vector<char> FReadChunk;  // transfer buffer of ReadFileIntoBuffer
  std::uint32_t FLastRead = 0;  // tick count at which the current wait began
  std::uint32_t FWaitMs = 0;
  bool FTimestampReceived = false;
};

}  // namespace vq
