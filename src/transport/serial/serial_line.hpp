// The serial line of a card: the port handle with its line settings and time-outs, the
// one read and the one write, RTS, and the wait before a vanished line is opened again.
// Failures become the device's error state, named by step and port.
//
// Threads: the caller's thread opens and closes; reads and writes come from the caller's
// thread or the reader thread. The port object synchronises its handle; the wait is atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "device/base_device.hpp"
#include "platform/serial_port.hpp"

namespace vq {

class TVQ_SerialLine {
 public:
  static constexpr std::uint32_t kDefaultBaud = 115200;
  static constexpr std::uint32_t kBlockingReadTimeoutMs = 600;
  static constexpr std::uint32_t kWriteMsPerByte = 20;
  static constexpr std::size_t kMaxRead = 255;
  static constexpr const char* kDevicePrefix = "\\\\.\\";

  explicit TVQ_SerialLine(TVQ_BaseDevice& device);

  // Windows device names get the device-namespace prefix; a posix device path stays as it is.
  static std::string DevicePathOf(const std::string& path);
  // The path without the device-namespace prefix.
  static std::string DisplayNameOf(const std::string& path);

  void SetBaud(std::uint32_t baud) { FBaud = baud; }
  std::uint32_t Baud() const { return FBaud; }
  bool IsOpen() const { return FPort->IsOpen(); }

  // Open with line settings and time-outs; a failed open is logged once per outage.
  bool Open(const std::string& path, bool blocking);
  bool ApplyTimeouts(const std::string& path, bool blocking);
  // Drops what the port still holds; the system error code, 0 on success.
  int Purge();
  // RTS up or down; the card expects a marker byte after it, which the caller writes.
  bool SetRTS(const std::string& path, bool on);
  // Lowers RTS unless the line is gone, and closes the handle; false when either failed.
  bool Close(const std::string& path);
  void AllowOpenErrorLog() { FOpenErrorLogged = false; }

  // System error code, 0 on success; `got` bytes were read.
  int Read(std::uint8_t* data, std::size_t count, std::size_t& got) { return FPort->Read(data, count, got); }
  // What the driver already holds, up to kMaxRead bytes; never waits.
  std::string ReadWaiting();
  int Write(const std::string& bytes, std::size_t& written);

  // ---- the wait before a vanished line is opened again ----
  void StartReopenWait(std::uint32_t now, std::uint32_t ms);
  bool ReopenWaitRunning() const { return FReopenWaitStart != 0; }
  // True when no wait runs or it has lasted its time; the wait then ends.
  bool EndReopenWait(std::uint32_t now);
  void ClearReopenWait() { FReopenWaitStart = 0; }

 private:
  TVQ_BaseDevice& FDevice;
  std::unique_ptr<platform::SerialPort> FPort;
  std::uint32_t FBaud = kDefaultBaud;
  std::atomic<bool> FOpenErrorLogged{false};
  std::atomic<std::uint32_t> FReopenWaitStart{0};  // 0: no wait
  std::atomic<std::uint32_t> FReopenWaitMs{0};
};

}  // namespace vq
