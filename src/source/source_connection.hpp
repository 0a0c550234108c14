// The connection of a source: the device the connection string selects, opened, and the
// report device that reads it. Both exist only while the source is open; the open state
// is mirrored in an atomic for callers that do not hold the source's gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/format_settings.hpp"
#include "foundation/vq_event.hpp"
#include "foundation/vq_types.hpp"
#include "source/connection_string.hpp"
#include "source/source_logs.hpp"

namespace vq {

class TVQ_BaseDevice;
class TVQ_ReportDevice;
class TSourceGate;
class TVQ_DeviceInfo;

// What a newly attached device takes over from the source's other parts.
struct TDeviceSetup {
  bool LowLevelLog = false;
  TVQ_FormatSettings Format;
  int CalibFactorFloatToInt = 1000;
  bool ReportLog = false;
  int StreamLogId = -1;
};

class TSourceConnection {
 public:
  // `gate` is the source's: it hears of every device before the device goes.
  TSourceConnection(std::uint32_t id, TVQ_Event* receiveEvent, bool doResetEvent, const TSourceLogs& logs,
                    TSourceGate& gate);
  ~TSourceConnection();
  TSourceConnection(const TSourceConnection&) = delete;
  TSourceConnection& operator=(const TSourceConnection&) = delete;

  // Creates and opens the device of the target; `opened` then holds it, and `checkUsers`
  // tells that it is a local card another user may hold. Else `message` says why not.
  TVQ_Result OpenDevice(const TConnectionString& cs, const TConnectionTarget& target, bool blocking, bool tool,
                        bool lowLevelLog, std::unique_ptr<TVQ_BaseDevice>& opened, bool& checkUsers,
                        std::string& message);
  // Replaces the attached device (none: detached) and builds its report device. The
  // source counts as open only once PublishOpen follows, when all parts know the device.
  void Attach(std::unique_ptr<TVQ_BaseDevice> device, const TDeviceSetup& setup);
  void Detach();
  void PublishOpen() { FIsOpen.store(true); }
  // Closes the port and detaches the device.
  void Close();

  bool IsOpen() const { return FIsOpen.load(); }
  TVQ_BaseDevice* Device() const { return FDevice.get(); }
  TVQ_ReportDevice* ReportDevice() const { return FActualDevice.get(); }
  // A report device whose port is open: reads and commands can go through.
  bool PortUsable() const;
  // The user number the connection string asked for (255: none).
  std::uint8_t RequestedUserID() const { return FUserID; }

  // Passed to the next device attached.
  void SetOpt7019(bool on);
  bool Opt7019() const { return FOpt7019; }
  // A card that measures WQD data only answers slowly: the device waits longer.
  void SetIsWQDonly(bool on);

  // Queries about the attached card; the defaults are the answers without device.
  int BufferAmount() const;
  int TransmitBufferAmount() const;
  int UserID() const;
  bool IsFileDevice() const;
  bool IsSerialDevice() const;
  int HardFeature() const;
  int FirmwareVersion() const;
  int SerialNumber() const;
  int DeviceStartState() const;
  int PendingCommands() const;
  bool GetDeviceInfo(TVQ_DeviceInfo& info) const;

  bool StartSaveBinaryData(const std::string& tag);
  bool StopSaveBinaryData();
  TVQ_Result ConfigSimulatorChannel(int channel, double base, double stddev);

 private:
  const std::uint32_t FMultiId;
  TVQ_Event* const FReceiveEvent;
  const bool FDoResetEvent;
  const TSourceLogs& FLogs;
  TSourceGate& FGate;
  std::atomic<bool> FIsOpen{false};  // mirrors FActualDevice for readers without the gate
  std::uint8_t FUserID = 255;
  bool FOpt7019 = false;
  bool FIsWQDonly = false;
  // The report device reads the device, so it goes second and is destroyed first.
  std::unique_ptr<TVQ_BaseDevice> FDevice;
  std::unique_ptr<TVQ_ReportDevice> FActualDevice;
};

}  // namespace vq
