// The CAN adapter as the Dizid channel sees it: one channel of an adapter, driven through
// the ten operations of the PEAK PCAN-Basic library, in its terms (status words, the message
// record, parameter numbers). The PCAN-Basic binding is the one backend; another CAN stack
// (Linux's SocketCAN, say) would sit behind the same interface by mapping its errors onto
// these status words.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vq {

using TPCANStatus = std::uint32_t;
using TPCANHandle = std::uint16_t;

namespace pcan {
constexpr TPCANStatus kOk = 0;
constexpr TPCANStatus kReceiveQueueEmpty = 0x20;
constexpr TPCANStatus kBusLight = 0x04;
constexpr TPCANStatus kBusHeavy = 0x08;
constexpr TPCANStatus kBusOff = 0x10;
constexpr TPCANStatus kNoDriver = 0x200;
constexpr TPCANStatus kHardwareInUse = 0x1400;
constexpr TPCANStatus kNetInUse = 0x1800;
constexpr TPCANStatus kIllegalHardware = 0x1C00;
constexpr TPCANStatus kNotInitialized = 0x04000000;

constexpr TPCANHandle kUsbChannel1 = 0x51;
constexpr std::uint16_t kBaud125k = 0x031C;
constexpr std::uint8_t kMessageExtended = 0x02;
constexpr std::uint8_t kMessageStatus = 0x80;
constexpr std::uint8_t kModeStandard = 0;
constexpr std::uint8_t kModeExtended = 2;

constexpr std::uint8_t kReceiveEvent = 3;
constexpr std::uint8_t kBusOffAutoReset = 7;
constexpr std::uint8_t kChannelCondition = 13;
constexpr std::uint32_t kConditionUnavailable = 0;
constexpr std::uint32_t kConditionAvailable = 1;
constexpr std::uint32_t kConditionOccupied = 2;
}  // namespace pcan

// The adapter's message record, laid out as the vendor publishes it.
struct TPCANMsg {
  std::uint32_t ID = 0;
  std::uint8_t MSGTYPE = 0;
  std::uint8_t LEN = 0;
  std::uint8_t DATA[8] = {};
};

// Raised by every operation while the adapter's library is not loaded.
class EPCANException : public std::runtime_error {
 public:
  explicit EPCANException(const std::string& message) : std::runtime_error(message) {}
};

// Thread-safe: the reader thread and the callers' threads call it at the same time.
class TCanAdapter {
 public:
  virtual ~TCanAdapter() = default;
  // False while no backend can be used; every other operation then raises EPCANException.
  virtual bool IsLoaded() = 0;
  virtual std::string LibraryName() const = 0;
  virtual TPCANStatus Initialize(TPCANHandle channel, std::uint16_t baud) = 0;
  virtual TPCANStatus Uninitialize(TPCANHandle channel) = 0;
  virtual TPCANStatus Reset(TPCANHandle channel) = 0;
  virtual TPCANStatus GetStatus(TPCANHandle channel) = 0;
  virtual TPCANStatus Read(TPCANHandle channel, TPCANMsg& message) = 0;
  virtual TPCANStatus Write(TPCANHandle channel, const TPCANMsg& message) = 0;
  virtual TPCANStatus FilterMessages(TPCANHandle channel, std::uint32_t fromId, std::uint32_t toId,
                                     std::uint8_t mode) = 0;
  virtual TPCANStatus GetValue(TPCANHandle channel, std::uint8_t parameter, void* buffer, std::uint32_t size) = 0;
  virtual TPCANStatus SetValue(TPCANHandle channel, std::uint8_t parameter, void* buffer, std::uint32_t size) = 0;
  // The backend's own text for a status, empty where it has none.
  virtual std::string StatusText(TPCANStatus status) = 0;

  // The backend's text, or one composed from the bus bits, or "Unknown PCAN error ...".
  std::string GetErrorText(TPCANStatus status);
};

std::string FilterModeToText(std::uint8_t mode);

// The process's PCAN-Basic binding: loaded on first use by bare name (PCANBASIC.DLL,
// libpcanbasic.so), tried again at the next use while it cannot be loaded, released by
// FreeCanGlobals.
TCanAdapter& PCANBasic();
void ReleasePCANBasic();

}  // namespace vq
