// The simulator: a card without hardware. Its generator thread writes simulator
// records into the receive buffer at the pace of the selected rate; commands change
// mode, rate, channel count and scrambler or ask for version, calibration and FHR data.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "device/base_device.hpp"
#include "protocol/command_interpreter.hpp"

namespace vq {

class TVQ_SimulDevice;

// Pacing and switching of rate and mode; runs on its own thread, state guarded by the
// owner's FConfigLock.
class TVQ_SimulThread {
 public:
  explicit TVQ_SimulThread(TVQ_SimulDevice& owner);
  ~TVQ_SimulThread();
  void Start();
  void Terminate();  // tells the loop to end and waits for it

  // Called with the owner's FConfigLock held.
  void SetRate(int rate);
  void SetInterval(std::uint32_t ms);
  void SetMode(int mode);
  int Mode() const { return FMode; }
  int Rate() const { return FRate; }
  std::uint32_t Interval() const { return FInterval; }

 private:
  friend class TVQ_SimulDevice;
  void Execute();
  void Turn();
  bool SwitchPoint();
  void ApplyPending();

  TVQ_SimulDevice& FOwner;
  std::thread FThread;
  platform::Event FStop;
  platform::Event FFinished;  // set by the thread as its last act
  std::atomic<bool> FTerminated{false};

  bool FDo7020 = false, FnewDo7020 = false;
  int FMode = 0, FnewMode = 255;
  int FRate = 9, FnewRate = 255;
  std::uint32_t FInterval = 0, FnewInterval = 0;
  int FDataPerTimestamp = 0, FnewDataPerTimestamp = -1, FDataCounter = 0;
  int FTimestampPerData = 0, FnewTimestampPerData = -1, FTimestampCounter = 0;
  bool FFirstTimestampNeeded = true;
  std::uint32_t FnextWaitMs = 100;
};

class TVQ_SimulDevice : public TVQ_BaseDevice {
 public:
  TVQ_SimulDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                  const TVQ_Clock* clock = nullptr);
  ~TVQ_SimulDevice() override;

  void CheckDeviceClosed() override;
  void ClosePort() override;
  bool OpenPort(std::string& ErrorMsg) override;
  bool DeviceWrite(const std::string& Data) override;

  // Base value and standard deviation of channel k (1..24).
  void ConfigChannel(int k, double base, double stdDev);
  std::uint32_t GetTimeStampMs() const { return FTimeStamp.load() * 100; }
  int ChannelCount() const;
  // The next record the generator would write for the current settings (tests, tools).
  std::string DataTemplate() const;

  static constexpr const char* kVersionText = "VERSION Simulator: 5.0 240826";
  static constexpr const char* kVersionTextWQD = "VERSION Simulator WQD: 5.0 240826";

 private:
  friend class TVQ_SimulThread;
  // DeviceWrite's work, with FConfigLock held; false with the error set when refused.
  bool ApplyCommand(const std::string& Data);
  void BuildTemplates();
  void WriteRecord(const std::string& record);
  void WriteTimeStamp();
  void GenerateData();
  double Normal(double stdDev);
  void ClearPhases();

  // Guards every field below and the thread's pacing state: the caller's thread
  // writes settings while the generator reads them.
  mutable std::mutex FConfigLock;
  TVQ_CommandInterpreter FCommands;
  std::array<std::array<double, 4>, 24> FConfig{};
  std::array<double, 24> FPhaseValues{};
  std::array<std::int64_t, 24> FPhaseCount{};
  std::unique_ptr<TVQ_SimulThread> FThread;
  int FChannelCount = 4;
  std::uint8_t FScrambler = 0;
  std::string FVersionReport, FReSyncReport;
  std::uint32_t FFDIValue = 0xFFFFFFFFu;
  std::uint32_t FFDICount = 0;
  bool F7901ReportNeeded = false;
  std::uint16_t F7902ReportNeeded = 0;
  std::atomic<std::uint32_t> FTimeStamp{0};
  std::string FToolsReport;
  std::mt19937_64 FRandom;
  bool FHaveSpare = false;
  double FSpare = 0;
};

}  // namespace vq
