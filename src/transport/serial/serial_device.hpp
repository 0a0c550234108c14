// A measuring card on a serial port (COM port, USB-to-serial bridge, tty). The device tells
// the two firmware kinds apart from the first bytes it receives:
// - a ptColdfire card sends escaped report frames and waits for one answer byte per frame;
//   the caller's thread reads the port directly (the report device does the framing and the
//   answers through DeviceRead and DeviceWrite);
// - a ptESP card sends transmit reports; the reader thread (TVQ_SerialThread) reads them,
//   the ESP stream (TVQ_ESPStream) checks them and asks the card to repeat after a loss, the
//   router fills the receive and tools buffers, and queued commands go out between reads.
//
// Parts: the line (port handle, settings, reads and writes, the wait before a re-open), the
// peer detection, the reader thread with its queue, the ESP stream with the recovery state it
// shares with the line handling, and the router of delivered reports. This class joins them
// and keeps the connection's life: open, close, the re-open of a vanished line, the restart
// after a reset and the no-data watchdog.
//
// Threads: the caller's thread (under the export lock) opens, closes, reads ptColdfire data
// and the receive buffer, queues commands and runs CheckNoData; the reader thread owns the
// port reads, the queued writes and the ESP stream of a ptESP card. Flags both threads touch
// are atomics; the queue has its own lock; the port object synchronises its handle. The
// reader thread never takes the export lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "device/base_device.hpp"
#include "device/esp_stream.hpp"
#include "device/esp_router.hpp"
#include "transport/serial/serial_line.hpp"
#include "transport/serial/serial_peer_detection.hpp"
#include "transport/serial/serial_reader_thread.hpp"

namespace vq {

class TVQ_SerialDevice : public TVQ_BaseDevice, private TVQ_SerialReaderSteps, private TVQ_ESPRequestQueue {
 public:
  static constexpr std::uint32_t kDefaultBaud = TVQ_SerialLine::kDefaultBaud;
  static constexpr std::uint32_t kReOpenWaitMs = 500;
  static constexpr std::uint32_t kResetWaitMs = 1500;
  static constexpr std::uint32_t kNoDataWindowMs = 1000;
  static constexpr std::uint32_t kSerialAddressMask = kTransmitPtrMaskSerial;
  static constexpr const char* kDevicePrefix = TVQ_SerialLine::kDevicePrefix;

  TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                   const TVQ_Clock* clock = nullptr);
  TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                   const std::string& aDevicePath, std::uint32_t aBaudRate, const TVQ_Clock* clock = nullptr);
  // Takes the path of an enumeration entry.
  TVQ_SerialDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                   const TVQ_SerialDevice& aClone, std::uint32_t aBaudRate, const TVQ_Clock* clock = nullptr);
  ~TVQ_SerialDevice() override;

  bool OpenPort(std::string& ErrorMsg) override;
  void ClosePort() override { Close(); }
  // The close with its result: false when lowering RTS or closing the handle failed.
  bool Close();
  std::string DeviceRead(int len) override;
  // A ptColdfire card's bytes are pulled from the port into the receive buffer by these
  // reads and peeks on the caller's thread; a ptESP card's come from the reader thread.
  std::string PeekAnsi(int len) override;
  bool PeekChar(std::uint8_t& character) override;
  bool DeviceWrite(const std::string& Data) override;
  void CheckDeviceClosed() override { CheckNoData(); }
  // Re-open, reset recovery and the no-data watchdog; true when the card sends no data.
  bool CheckNoData();
  void DeleteCommands() override;
  int GetPendingCmdsCount() override;
  void SetBlockingIO(bool Value) override;
  void SetReceivedSec(std::int64_t Value) override;
  void QuitError() override;
  void NoteReceiveOverflow() override {
    SetError(VQ_Err_ReceiveBufferOverflow, "SerialDevice: Receive buffer overflow, buffer cleared");
  }
  bool IsEqual(const TVQ_BaseDevice* item) const override;

  std::string ToString() const;
  std::string GetPortDisplayName() const { return TVQ_SerialLine::DisplayNameOf(FDevicePath); }
  std::uint32_t Baud() const { return FLine.Baud(); }
  bool SerialSetRTS();
  bool SerialClearRTS();
  bool GetHandleClosed() const { return !FLine.IsOpen(); }
  bool ReaderThreadRunning() const;
  bool RecoverNeeded() const { return FRecovery.Needed(); }

 private:
  void LogInfo(const std::string& text) const;
  void LogError(const std::string& text) const;
  void LogStream(const std::string& text) const;

  // ---- reads and writes over the line (serial_device_io.cpp) ----
  // The one read: count is cut to 255; empty when nothing came or the line is gone.
  std::string SerialReadAnsi(std::size_t count);
  // What the driver already holds; never waits.
  std::string ReadAhead();
  void CountRead(const std::string& data);
  // A ptESP card sends at least a heartbeat: an empty blocking read is a time-out.
  void EmptyESPRead();
  bool SerialWrite(const std::string& bytes);
  // A read or write found the line gone: recovery, thread end and handle close.
  void LineLost();
  bool InvalidHandleError() const;

  // ---- peer detection and the caller's side of a ptColdfire card (serial_device.cpp) ----
  void CheckPeer();
  // ptColdfire: tops the receive buffer up to `want` bytes from the port. False while the
  // peer is still unknown (detection ran instead).
  bool FillFromPort(std::size_t want);
  void SetColdfirePeer();
  void SetESPPeer();
  void ResetConnectionState();

  // ---- the reader thread of a ptESP card (serial_device_esp.cpp) ----
  void StartReaderThread();
  // Tells the reader thread to end and joins it; only on the caller's thread.
  void ReapReaderThread();
  void TerminateReaderThread(const std::string& reason);
  bool QueueCommand(const std::string& cmd);
  bool SendStopCmd();
  bool CommandMayGo(bool resumption) override;
  void WriteCommand(const std::string& entry) override;
  void ReadStep() override;
  bool QueueFirst(const std::string& command) override;

  static constexpr const char* kLogTag = "TVQ_SerialDevice";

  TVQ_SerialLine FLine;
  TVQ_ConnectionRecovery FRecovery;
  TVQ_ESPStream FStream;
  TVQ_ESPRouter FRouter;
  TVQ_SerialPeerDetection FDetection;
  // Written only on the caller's thread while no reader thread runs; see ReapReaderThread.
  std::unique_ptr<TVQ_SerialThread> FReader;
  std::atomic<bool> FCloseRequested{false};
  std::atomic<std::uint32_t> FPortOpenedTime{0};
  bool FReopenLogged = false;  // caller's thread: "-> ReOpen" once per outage
  std::atomic<bool> FRecoverAfterReset{false};
  // The caller's first version command to a ptESP card is answered by the open already.
  std::atomic<bool> FSwallowVersionCommand{false};
};

}  // namespace vq
