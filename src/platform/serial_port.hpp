// A serial port (COM port, tty, USB-to-serial bridge, pseudo-terminal) opened by name:
// raw 8N1, no flow control, reads and writes under time-outs in the form of the Windows
// communication time-outs, RTS, purge and close. Every failure is returned as the mapped
// system error number of system_error.hpp (0 = success).
//
// Threads: one thread may read while another writes or changes RTS; Open and Close wait
// until no read, write or RTS change runs. Close first makes a waiting read return at
// once, so a reader thread never holds up the close for its whole time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vq::platform {

// Part of every OpenErrorText that is about the user's rights on the node, not about the port.
inline constexpr const char* kAccessRightsHint = "70-vq-cards.rules";

// The Windows COMMTIMEOUTS, in milliseconds. ReadIntervalMs = kSerialMaxDword with both read
// totals 0 returns at once with what is buffered; all read values 0 waits until the count is
// read; interval and read multiplier both kSerialMaxDword with a read constant returns as
// soon as any byte is there, after at most the constant; a total of 0 for writes means no limit.
inline constexpr std::uint32_t kSerialMaxDword = 0xFFFFFFFFu;
struct SerialTimeouts {
  std::uint32_t ReadIntervalMs = 0;
  std::uint32_t ReadTotalMultiplierMs = 0;
  std::uint32_t ReadTotalConstantMs = 0;
  std::uint32_t WriteTotalMultiplierMs = 0;
  std::uint32_t WriteTotalConstantMs = 0;
};

// Which half of a settings step failed: reading the current settings or writing the new ones.
enum class SerialSettingsStep : std::uint8_t { Get, Set };

class SerialPort {
 public:
  SerialPort();
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens an existing port for reading and writing, excluding every other opener.
  int Open(const std::string& path);
  // What went wrong in the last failed Open, in words a user can act on: a port the user
  // may not open names the udev rules and the group with access, a port in use says so.
  std::string OpenErrorText() const;
  bool IsOpen() const;
  // Baud rate, 8 data bits, no parity, one stop bit, binary, no flow control, DTR and RTS
  // not driven by the driver, no character replacement, no abort on error.
  int ApplyLineSettings(std::uint32_t baud, SerialSettingsStep& failedStep);
  int ApplyTimeouts(const SerialTimeouts& timeouts, SerialSettingsStep& failedStep);
  // Reads up to count bytes under the time-outs; `read` receives the count (0 = time-out or
  // nothing buffered). A read that a Close interrupts returns 0 with what it had.
  int Read(std::uint8_t* buffer, std::size_t count, std::size_t& read);
  // Bytes received and not yet read; reading that many never waits.
  int BytesWaiting(std::size_t& count);
  // Writes under the write time-outs; a short write is reported as a time-out error.
  int Write(const std::uint8_t* data, std::size_t count, std::size_t& written);
  int SetRTS(bool high);
  // Drops what is buffered in both directions.
  int Purge();
  int Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the name is an existing character device (a tty, a COM port), so that a port the
// enumeration does not list can still be opened by name.
bool IsCharacterDevice(const std::string& name);

}  // namespace vq::platform
