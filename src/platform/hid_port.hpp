// A HID interface opened for report input and output. Reports are always in the Windows form:
// byte 0 is the report id (0 for a device without numbered reports), and an input report is
// InputReportLength() bytes long. Abstract, so that tests can put a fake card behind the HID
// logic.
//
// Threads: one thread reads while another writes; Wake and Close may come from any thread
// and make a waiting read return at once, so neither waits for a read's time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vq::platform {

class HidPort {
 public:
  virtual ~HidPort() = default;
  // Including the report id byte, as the Windows capabilities give them.
  virtual std::size_t InputReportLength() const = 0;
  virtual std::size_t OutputReportLength() const = 0;
  // One input report into buffer (report id at byte 0). Waits up to timeoutMs (-1: until a
  // report, Wake or Close). read = 0 on time-out or wake. A Wake while no read waits makes
  // the next read return at once. Error number of system_error.hpp or 0; an unplugged device
  // gives kDeviceNotConnected.
  virtual int ReadReport(std::uint8_t* buffer, std::size_t size, std::size_t& read, int timeoutMs) = 0;
  // One output report (report id at byte 0), padded with zero bytes to OutputReportLength();
  // a longer one is refused. The wait is bounded: a report the device does not take in time
  // gives kSemTimeout. written = the caller's bytes that went out.
  virtual int WriteReport(const std::uint8_t* report, std::size_t size, std::size_t& written) = 0;
  virtual void Wake() = 0;
  virtual int Close() = 0;
};

// Opens a HID node for reading and writing, one writer at a time (a second opener gets
// kSharingViolation); error number (system_error.hpp) or 0.
int OpenHidPort(const std::string& path, std::unique_ptr<HidPort>& port);

// Report lengths as the Windows capabilities give them, computed from a HID report descriptor:
// the longest report of each direction, rounded up to whole bytes, plus the report id byte
// (also when the device numbers no reports). Zero for a direction without reports.
struct HidReportLengths {
  std::size_t Input = 0;
  std::size_t Output = 0;
  // The device puts a report id in front of each report (the descriptor has Report ID items).
  bool Numbered = false;
};
// False for a descriptor that ends inside an item or pops more than it pushed.
bool ParseHidReportDescriptor(const std::uint8_t* descriptor, std::size_t size, HidReportLengths& lengths);

}  // namespace vq::platform
