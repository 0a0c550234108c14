/*
 * Simulates a measuring card: a generator thread writes timestamp, status and value records into
 * the device's receive buffer at the pace of the selected rate. Commands written to the device
 * change the rate, mode, channel count, scrambler or a shared FRAM image. OpenPort creates and
 * starts the thread; ClosePort takes it away under FConfigLock and joins it without the lock. Each
 * turn, each command and each channel configuration runs under FConfigLock, so settings, phases
 * and the noise generator are touched by one thread at a time. Once an interval is in force, rate
 * and mode changes wait for the next timestamp on a multiple of the interval and are announced by
 * a 0x7020 record.
 */
#include "transport/simulator/simul_device.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "foundation/intervals.hpp"
#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/thread_join.hpp"
#include "protocol/report_payload.hpp"
#include "protocol/simulator_record.hpp"
#include "transport/simulator/simul_settings.hpp"

namespace vq {

namespace {
// Maps a rate index to its interval in ms through kIntervalMs; an index outside the table gives
// 1000 ms.
std::uint32_t IntervalOfRate(int rate) {
  return rate >= 0 && rate < kIntervalCount ? kIntervalMs[static_cast<std::size_t>(rate)] : 1000;
}

std::string BigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A fresh seed for each simulated card, unless VQ_SIMULATOR_SEED fixes it: a test that judges
// the noise it draws can then repeat a run that failed.
std::uint64_t NoiseSeed() {
  // Read as a decimal number; text that does not parse yields seed 0.
  if (const char* fixed = std::getenv("VQ_SIMULATOR_SEED"); fixed != nullptr && *fixed != '\0')
    return std::strtoull(fixed, nullptr, 10);
  return std::random_device{}();
}

}  // namespace

// ---------------- TVQ_SimulThread ----------------

TVQ_SimulThread::TVQ_SimulThread(TVQ_SimulDevice& owner) : FOwner(owner) {}

TVQ_SimulThread::~TVQ_SimulThread() { Terminate(); }

void TVQ_SimulThread::Start() {
  {
    std::lock_guard<std::mutex> lock(FOwner.FConfigLock);
    // Rate 9 and mode 0 are the start settings; DataTemplate reports the same pair while no thread
    // exists.
    SetRate(9);
    FMode = 0;
    FFirstTimestampNeeded = true;
  }
  FThread = std::thread([this] { Execute(); });
}

void TVQ_SimulThread::Terminate() {
  // FTerminated ends both loops of Execute; FStop wakes its wait at once instead of letting it run
  // to the deadline.
  FTerminated = true;
  FStop.Set();
  // Joined normally; during an unload that forbids joins, its own end signal is awaited.
  if (FThread.joinable() && !platform::EndStoppedThread(FThread, FFinished, 2000))
    log::Error(FOwner.FLogId, "TVQ_SimulThread.Terminate: thread did not end in time");
}

void TVQ_SimulThread::SetRate(int rate) {
  FnewRate = rate;
  SetInterval(IntervalOfRate(rate));
}

void TVQ_SimulThread::SetInterval(std::uint32_t ms) {
  // Only a change from an interval already in force waits for SwitchPoint; the first interval, or
  // the same one again, takes effect at once.
  const bool pending = FInterval != 0 && ms != FInterval;
  FnewDo7020 = FInterval != 0;
  FnewInterval = ms;
  // A timestamp stands for 100 ms: 20 ms gives 5 records per timestamp, 1000 ms gives 10
  // timestamps per record.
  if (ms < 100) {
    FnewDataPerTimestamp = static_cast<int>(100 / ms);
    FnewTimestampPerData = 0;
  } else {
    FnewTimestampPerData = static_cast<int>(ms / 100);
    FnewDataPerTimestamp = 0;
  }
  if (!pending) ApplyPending();
}

void TVQ_SimulThread::SetMode(int mode) {
  // A mode command schedules a 0x7020 at the next switch point even when the mode stays the same.
  FnewDo7020 = true;
  if (mode != FMode) {
    FnewMode = mode;
    if (FnewDataPerTimestamp < 0) FnewDataPerTimestamp = FDataPerTimestamp;
    if (FnewTimestampPerData < 0) FnewTimestampPerData = FTimestampPerData;
  }
}

void TVQ_SimulThread::ApplyPending() {
  // The sentinels -1, 0 and 255 mean nothing pending for the ratios, the interval and the mode or
  // rate; each is reset after use.
  if (FnewDataPerTimestamp >= 0) FDataPerTimestamp = FnewDataPerTimestamp;
  if (FnewTimestampPerData >= 0) FTimestampPerData = FnewTimestampPerData;
  FnewDataPerTimestamp = FnewTimestampPerData = -1;
  if (FnewInterval != 0) FInterval = FnewInterval;
  FnewInterval = 0;
  if (FnewMode != 255) FMode = FnewMode;
  FnewMode = 255;
  if (FnewRate != 255) FRate = FnewRate;
  FnewRate = 255;
  // Turns come every interval below 100 ms and every 100 ms otherwise.
  FnextWaitMs = std::min<std::uint32_t>(FInterval, 100);
}

bool TVQ_SimulThread::SwitchPoint() {
  if (!FnewDo7020) return false;
  const std::uint32_t interval = FnewInterval != 0 ? FnewInterval : FInterval;
  const std::uint64_t nowMs = static_cast<std::uint64_t>(FOwner.FTimeStamp.load()) * 100;
  // Switches only on a stamp whose time in ms (stamp times 100) is a multiple of the interval: at
  // 1000 ms every tenth stamp, at 20 ms every stamp.
  if (interval == 0 || nowMs % interval != 0) return false;
  ApplyPending();
  FDo7020 = FnewDo7020;
  FnewDo7020 = false;
  if (FDo7020) {
    // First byte mode*16+rate, e.g. mode 2 at rate 9 gives 0x29; second byte scrambler*16. Phases
    // then restart under the new settings.
    const std::string code = {static_cast<char>(FMode * 16 + FRate), static_cast<char>(FOwner.FScrambler * 16)};
    FOwner.WriteRecord(BuildSimulatorMessage(0x7020, code));
    FOwner.ClearPhases();
  }
  return true;
}

void TVQ_SimulThread::Turn() {
  std::lock_guard<std::mutex> lock(FOwner.FConfigLock);
  const bool fast = FInterval < 100;
  // The first turn writes a timestamp before any data; at slow rates it counts as the first of
  // FTimestampPerData stamps.
  if (FFirstTimestampNeeded) {
    FFirstTimestampNeeded = false;
    FOwner.WriteTimeStamp();
    if (!fast) {
      ++FTimestampCounter;
      return;
    }
  }
  if (fast) {
    bool switched = false;
    // Fast rates: a timestamp after every FDataPerTimestamp records, e.g. 5 records then a stamp
    // at 20 ms.
    if (FDataCounter >= FDataPerTimestamp) {
      FOwner.WriteTimeStamp();
      FDataCounter = 0;
      switched = SwitchPoint();
    }
    // A switch turn writes its 0x7020 instead of a data record, so the new settings start with the
    // next turn.
    if (!switched) {
      FOwner.GenerateData();
      ++FDataCounter;
    }
  } else {
    FOwner.WriteTimeStamp();
    // Slow rates: a timestamp every turn, and a data record and the switch check every
    // FTimestampPerData stamps.
    if (++FTimestampCounter >= FTimestampPerData) {
      FOwner.GenerateData();
      FTimestampCounter = 0;
      SwitchPoint();
    }
  }
}

void TVQ_SimulThread::Execute() {
  // Every turn has an absolute deadline, so the pace never drifts. The thread wakes
  // at most every kMinWake and then runs all turns that have come due: at the
  // fastest rates a handful of records go out per wake-up, which costs a fraction of
  // the processor time of waking for every single record. Each wake-up is one wait on
  // the stop event up to the absolute instant: closing never waits out an interval,
  // and no second sleep pays the scheduler twice.
  using Clock = std::chrono::steady_clock;
  constexpr auto kMinWake = std::chrono::milliseconds(4);
  auto next = Clock::now();
  while (!FTerminated) {
    const auto now = Clock::now();
    if (now - next > std::chrono::seconds(1)) next = now;  // stopped for long: restart the schedule
    while (next <= now && !FTerminated) {
      Turn();
      std::uint32_t waitMs = 0;
      {
        std::lock_guard<std::mutex> lock(FOwner.FConfigLock);
        // A wait of 0 is raised to 1 ms so the inner loop always moves next forward and ends.
        waitMs = FnextWaitMs == 0 ? 1 : FnextWaitMs;
      }
      next += std::chrono::milliseconds(waitMs);
    }
    // True only when the stop event is set; the wait lasts at least kMinWake.
    if (FStop.WaitUntil(std::max(next, now + kMinWake))) break;
  }
  // EndStoppedThread awaits this signal when the thread cannot be joined.
  FFinished.Set();
}

// ---------------- TVQ_SimulDevice ----------------

TVQ_SimulDevice::TVQ_SimulDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                                 const TVQ_Clock* clock)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_Simul, aReceiveEvent, aDoResetEvent, clock),
      FCommands(aLogId),
      FRandom(NoiseSeed()) {
  SetDemoData(true);
  FTRVChannelCount = 4;
  // Each device takes the next number from a counter shared by all simulated devices.
  Card().SetSerialNumber(SimulGlobals().nextSerial.fetch_add(1));
  // Per channel: base and deviation of the data values, then base and deviation of the 0x7900
  // values written with timestamps.
  for (auto& c : FConfig) c = {10000000.0, 0.001, 3300000.0, 10000.15};
  FDevicePath = "DemoData";
  std::lock_guard<std::mutex> lock(FConfigLock);
  BuildTemplates();
}

TVQ_SimulDevice::~TVQ_SimulDevice() { ClosePort(); }

void TVQ_SimulDevice::BuildTemplates() {
  FVersionReport = BuildSimulatorMessage(kCodeVersion, SimulGlobals().wqdSwitch ? kVersionTextWQD : kVersionText);
  FReSyncReport = BuildSimulatorMessage(0x7F51, "Measurement re-synchronized");
}

int TVQ_SimulDevice::ChannelCount() const {
  std::lock_guard<std::mutex> lock(FConfigLock);
  return FChannelCount;
}

std::string TVQ_SimulDevice::DataTemplate() const {
  std::lock_guard<std::mutex> lock(FConfigLock);
  const int mode = FThread ? FThread->FMode : 0;
  const int rate = FThread ? FThread->FRate : 9;
  std::vector<double> zeros(static_cast<std::size_t>(FChannelCount), 0.0);
  return BuildSimulatorValues(static_cast<std::uint16_t>(((mode * 16 + rate) << 8) | (FScrambler * 16)), zeros);
}

bool TVQ_SimulDevice::OpenPort(std::string& ErrorMsg) {
  ErrorMsg.clear();
  // A second call keeps the running thread.
  if (FPortIsOpened) return true;
  {
    std::lock_guard<std::mutex> lock(FConfigLock);
    ClearPhases();
    // Created under the lock, since commands and channel configuration read FThread under it.
    FThread = std::make_unique<TVQ_SimulThread>(*this);
  }
  FPortIsOpened = true;
  FThread->Start();
  LogInfo("TVQ_SimulDevice.OpenPort");
  return true;
}

void TVQ_SimulDevice::ClosePort() {
  std::unique_ptr<TVQ_SimulThread> thread;
  {
    std::lock_guard<std::mutex> lock(FConfigLock);
    // Taken out under the lock, so commands arriving during the join find no thread and are
    // refused.
    thread = std::move(FThread);
  }
  if (thread) thread->Terminate();  // joined without the lock: the generator takes it per turn
  FPortIsOpened = false;
}

void TVQ_SimulDevice::CheckDeviceClosed() {
  if (!FPortIsOpened) SetError(VQ_DeviceNotConnected, "SimulDevice closed");
}

bool TVQ_SimulDevice::DeviceWrite(const std::string& Data) {
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lock(FConfigLock);
    accepted = ApplyCommand(Data);
  }
  // Logged outside the lock: the generator takes it on every turn.
  if (accepted) LogInfo("{" + BytesToHex(Data) + "}");
  return accepted;
}

bool TVQ_SimulDevice::ApplyCommand(const std::string& Data) {
  if (!FThread) {
    SetError(VQ_DeviceNotConnected, "SimulDevice closed");
    return false;
  }
  if (!FCommands.CheckCommand(Data)) {
    SetError(FCommands.ErrorCode(), FCommands.ErrorMessage());
    return false;
  }
  if (FCommands.GetWriteFRAMCmd()) {
    const std::size_t offset = FCommands.FRAMAdr();
    // Offsets up to 512 are stored; 0 asks for a 0x7901 report, other multiples of 128 set bit
    // offset/128-1 of the 0x7902 mask, e.g. 256 sets bit 1 for block 2.
    if (offset <= 512 && SimulGlobals().WriteFram(offset, FCommands.FRAMContent())) {
      if (offset == 0) F7901ReportNeeded = true;
      else if (offset % 128 == 0) F7902ReportNeeded |= static_cast<std::uint16_t>(1u << (offset / 128 - 1));
    }
  }
  if (FCommands.GetResetPhaseDiffCmd()) {
    SetError(VQ_CmdIgnored, "Unsupported command " + BytesToHex(Data));
    return false;
  }
  if (FCommands.GetIntervalCmd()) FThread->SetRate(FCommands.Rate());
  if (FCommands.GetChannelCountCmd()) {
    FChannelCount = FCommands.ChannelCount();
    FTRVChannelCount = FChannelCount;
    BuildTemplates();
  }
  if (FCommands.GetModeCmd()) {
    // A rate or channel count in the same command is already applied when mode 6 is refused.
    if (FCommands.Mode() == 6) {
      SetError(VQ_CmdIgnored, "Unsupported command mode raw data");
      return false;
    }
    FThread->SetMode(FCommands.Mode());
  }
  if (FCommands.GetScramblerCmd()) FScrambler = static_cast<std::uint8_t>(FCommands.Scrambler());
  return true;
}

void TVQ_SimulDevice::ConfigChannel(int k, double base, double stdDev) {
  if (k < 1 || k > 24) return;
  std::lock_guard<std::mutex> lock(FConfigLock);
  auto& c = FConfig[static_cast<std::size_t>(k - 1)];
  const auto i = static_cast<std::size_t>(k - 1);
  // A new base restarts the channel's phase; a new deviation alone rebuilds it as count times the
  // noise-free step, e.g. count 5, base 1000, 100 ms gives 5 * 100 = 500.
  if (base != c[0]) {
    FPhaseValues[i] = 0;
    FPhaseCount[i] = 0;
  } else if (stdDev != c[1] && FThread) {
    FPhaseValues[i] = static_cast<double>(FPhaseCount[i]) * (base / 1000.0 * FThread->FInterval);
  }
  c[0] = base;
  c[1] = stdDev;
}

void TVQ_SimulDevice::ClearPhases() {
  FPhaseValues.fill(0);
  FPhaseCount.fill(0);
}

void TVQ_SimulDevice::WriteRecord(const std::string& record) {
  if (!FReceiveBuffer->WriteAnsiString(record)) {
    // A caller that stopped reading must not stop the generator: the oldest data goes.
    FReceiveBuffer->BufferOverflow();
    FReceiveBuffer->WriteAnsiString(record);
  }
}

double TVQ_SimulDevice::Normal(double stdDev) {
  // Polar method: two normal numbers per accepted pair, the second kept for next time.
  if (FHaveSpare) {
    // The spare was drawn unscaled and takes this call's deviation, so it may serve another
    // channel.
    FHaveSpare = false;
    return FSpare * stdDev;
  }
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  double u = 0, v = 0, s = 0;
  do {
    u = uniform(FRandom);
    v = uniform(FRandom);
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double factor = std::sqrt(-2.0 * std::log(s) / s);
  FSpare = v * factor;
  FHaveSpare = true;
  return u * factor * stdDev;
}

void TVQ_SimulDevice::WriteTimeStamp() {
  // The counter is incremented before use; SwitchPoint reads it as a count of 100 ms.
  const std::uint32_t stamp = FTimeStamp.fetch_add(1) + 1;
  WriteRecord(BuildSimulatorMessage(0x7016, BigEndian32(stamp)));
  // With the WQD switch, stamps 5, 15, 25 and so on also carry a 0x7900 record: once a second at
  // 100 ms per stamp.
  if (SimulGlobals().wqdSwitch && stamp % 10 == 5) {
    std::vector<double> values(static_cast<std::size_t>(FChannelCount));
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = FConfig[k][2] + Normal(FConfig[k][3]);
    WriteRecord(BuildSimulatorValues(0x7900, values));
  }
}

void TVQ_SimulDevice::GenerateData() {
  // A pending tools report goes once to the tools buffer, then is dropped.
  if (!FToolsReport.empty()) {
    FToolsBuffer->WriteAnsiString(FToolsReport);
    FToolsReport.clear();
  }
  if (FCommands.GetVersionCmd()) WriteRecord(FVersionReport);
  if (FCommands.GetReSyncCmd()) WriteRecord(FReSyncReport);
  if (FCommands.GetGetCalibCmd() || F7901ReportNeeded) {
    F7901ReportNeeded = false;
    WriteRecord(BuildSimulatorMessage(0x7901, SimulGlobals().ReadFram(0, 128)));
  }
  const bool fhrRequest = FCommands.GetGetFHRCmd();
  if (fhrRequest || F7902ReportNeeded != 0) {
    int block = 1;
    // Blocks marked by FRAM writes come before a request, lowest first, one per data turn;
    // otherwise the requested block 2 to 4, anything else 1.
    if (F7902ReportNeeded != 0) {
      for (int b = 0; b < 4; ++b)
        if ((F7902ReportNeeded & (1u << b)) != 0) {
          block = b + 1;
          F7902ReportNeeded = static_cast<std::uint16_t>(F7902ReportNeeded & ~(1u << b));
          break;
        }
    } else {
      const int requested = FCommands.FHRBlock();
      block = requested >= 2 && requested <= 4 ? requested : 1;
    }
    WriteRecord(BuildSimulatorMessage(0x7902, SimulGlobals().ReadFram(static_cast<std::size_t>(128 * block), 128)));
  }
  if (SimulGlobals().fdiSwitch) {
    // Bit 0 flips every data turn, bit 2 every second and bit 5 every fifth.
    ++FFDICount;
    FFDIValue ^= 1u;
    if (FFDICount % 2 == 0) FFDIValue ^= 4u;
    if (FFDICount % 5 == 0) FFDIValue ^= 32u;
    WriteRecord(BuildSimulatorMessage(0x7100, " " + IntToHex(FFDIValue, 8)));
  }
  // A turn after ClosePort has taken the thread away writes no values.
  if (!FThread) return;
  const int mode = FThread->FMode;
  const double interval = FThread->FInterval;
  std::vector<double> values(static_cast<std::size_t>(FChannelCount), 0.0);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double b = FConfig[k][0], s = FConfig[k][1];
    switch (mode) {
      case 0:
      case 1:
        // Modes 0 and 1 accumulate: (base + noise) / 1000 per ms times the interval, e.g. base
        // 10,000,000 at 100 ms adds 1,000,000 per record.
        FPhaseValues[k] += (b + Normal(s)) / 1000.0 * interval;
        ++FPhaseCount[k];
        values[k] = FPhaseValues[k];
        break;
      case 2:
      // Modes 2 and 3 send the per-ms value itself; 4 and 5 send noise alone, with channel 1 at
      // zero.
      case 3: values[k] = (b + Normal(s)) / 1000.0; break;
      case 4:
      case 5: values[k] = k == 0 ? 0.0 : Normal(s); break;
      default: values[k] = 0.0; break;
    }
  }
  // Same layout as the 0x7020 code and DataTemplate: mode*16+rate in the high byte, scrambler*16
  // in the low.
  const auto code = static_cast<std::uint16_t>(((mode * 16 + FThread->FRate) << 8) | (FScrambler * 16));
  WriteRecord(BuildSimulatorValues(code, values));
}

}  // namespace vq
