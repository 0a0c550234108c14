/*
 * Runs the reader thread of one USB card and the process-wide list that finds it. The constructor
 * takes its settings from the first user. Start opens the port and, outside tool mode, launches
 * Execute, which alternates one queued command with one ESP or ColdFire read until FTerminated is
 * set. In tool mode no thread runs, and callers step with Read and Write instead. Users join with
 * AddDevice and leave with RemoveDevice, which hands the owner role on and asks the thread to end
 * once nobody is left. FLockObj guards the tables and the queue, and the list's own FLock guards
 * FThreads.
 */
#include "transport/usb/usb_thread.hpp"

#include <algorithm>

#include "foundation/logger.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "platform/thread_join.hpp"

namespace vq {

namespace {
// Recorded as FLastError when Execute's loop throws.
constexpr std::uint32_t kExceptionError = 574;
}  // namespace

TVQ_UsbThread::TVQ_UsbThread(TVQ_UsbDevice* owner, bool isReconnected, bool toolMode)
    : FToolMode(toolMode),
      FESP(owner->PeerType() == ptESP),
      FLogId(owner->LogId()),
      FReadTimeoutMs(owner->ReadTimeoutMs()),
      FOwner(owner),
      FNewDevices{owner},
      FisReconnected(isReconnected),
      FinBuffer(kReadChunk) {
  // Clamped to 1 so the division below cannot be by zero. ESP allows about three seconds of empty
  // reads: a 100 ms timeout gives 3000 / 100 = 30. ColdFire allows 5. Tool mode multiplies either,
  // giving 900 and 150.
  const std::uint32_t timeout = std::max<std::uint32_t>(1, owner->ReadTimeoutMs());
  FTimeoutCountLimit = FESP ? static_cast<int>(3000 / timeout) : 5;
  if (toolMode) FTimeoutCountLimit *= 30;
}

TVQ_UsbThread::~TVQ_UsbThread() {
  FTerminated = true;
  // The port is closed before waiting, so that a read blocked in Execute returns and the thread
  // can set FFinished.
  FPort.Close();
  if (FThread.joinable() && !platform::EndStoppedThread(FThread, FFinished, platform::kReaderThreadEndWaitMs))
    log::Error(FLogId, "TVQ_UsbThread did not end in time");
}

void TVQ_UsbThread::LogInfo(const std::string& text) const { log::Info(FLogId, "TVQ_UsbThread" + text); }
void TVQ_UsbThread::LogError(const std::string& text) const { log::Error(FLogId, "TVQ_UsbThread" + text); }

bool TVQ_UsbThread::OpenUSB() {
  TVQ_UsbDevice* owner = FOwner;
  const int error = FPort.Open(owner->DevicePath());
  // Clears bytes left over from an earlier connection, so they cannot be taken as the start of a
  // ColdFire header.
  FremainingData.clear();
  if (error != platform::syserr::kSuccess) {
    owner->SetSystemError(error, "Error open V+Q device \"" + owner->GetPortDisplayName() + "\"", FPort.OpenErrorText());
    return false;
  }
  platform::SerialSettingsStep step{};
  const int settings = ApplyTimeouts(step);
  if (settings != platform::syserr::kSuccess) {
    owner->SetSystemError(settings, std::string(step == platform::SerialSettingsStep::Get ? "Error GetCommTimeouts"
                                                                                          : "Error SetCommTimeouts") +
                                        " " + owner->GetPortDisplayName());
    // Closing here keeps a failed start from leaving the handle open; FPortOpen stays false.
    FPort.Close();
    return false;
  }
  // The owner's error is cleared only once both the open and the timeouts have succeeded.
  owner->QuitError();
  FPortOpen = true;
  return true;
}

bool TVQ_UsbThread::Start() {
  if (!OpenUSB()) {
    {
      std::lock_guard<std::mutex> lock(FLockObj);
      // A failed thread must reference no device. FFinished is set because no Execute will ever
      // set it.
      FNewDevices.clear();
    }
    LogInfo(".Create open failed -> terminate");
    FTerminated = true;
    FFinished.Set();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(FLockObj);
    // Counts the owner, which waits in FNewDevices until a block binds it to a user slot.
    FDeviceCount = 1;
  }
  if (!FToolMode) FThread = std::thread([this] { Execute(); });
  return true;
}

// ESP reports are cut from whatever has arrived, so a read returns with the first bytes;
// ColdFire blocks are read by their exact sizes and wait for them.
int TVQ_UsbThread::ApplyTimeouts(platform::SerialSettingsStep& step) {
  platform::SerialTimeouts t;
  if (FESP) {
    t.ReadIntervalMs = platform::kSerialMaxDword;
    t.ReadTotalMultiplierMs = platform::kSerialMaxDword;
  }
  t.ReadTotalConstantMs = FReadTimeoutMs;
  // Adds 20 ms of write time per byte written.
  t.WriteTotalMultiplierMs = 20;
  return FPort.ApplyTimeouts(t, step);
}

void TVQ_UsbThread::SetReadTimeoutMs(std::uint32_t ms) {
  FReadTimeoutMs = ms;
  // Before the port opens, the value is only stored; OpenUSB applies it later through
  // ApplyTimeouts.
  if (!FPortOpen) return;
  platform::SerialSettingsStep step{};
  ApplyTimeouts(step);
}

// ---- users ----

// Matched by device path: two cards may carry one nickname, and their data must never mix.
bool TVQ_UsbThread::HasDevice(TVQ_UsbDevice* device) {
  std::lock_guard<std::mutex> lock(FLockObj);
  if (FOwner == nullptr || FOwner->DevicePath() != device->DevicePath()) return false;
  // A joining device inherits the owner's MultiUSB, which GetThread checks right after this
  // returns true to decide whether to share.
  if (FOwner->MultiUSB()) device->SetMultiUSB(true);
  return true;
}

int TVQ_UsbThread::AddDevice(TVQ_UsbDevice* device) {
  std::lock_guard<std::mutex> lock(FLockObj);
  FNewDevices.push_back(device);
  return ++FDeviceCount;
}

bool TVQ_UsbThread::IsOwner(const TVQ_UsbDevice* device) const {
  std::lock_guard<std::mutex> lock(FLockObj);
  return FOwner == device;
}

bool TVQ_UsbThread::IsAttached(const TVQ_UsbDevice* device) const {
  std::lock_guard<std::mutex> lock(FLockObj);
  return AttachedLocked(device);
}

bool TVQ_UsbThread::AttachedLocked(const TVQ_UsbDevice* device) const {
  return std::find(FDevices.begin(), FDevices.end(), device) != FDevices.end() ||
         std::find(FNewDevices.begin(), FNewDevices.end(), device) != FNewDevices.end();
}

int TVQ_UsbThread::BoundUserCount() const {
  std::lock_guard<std::mutex> lock(FLockObj);
  // Slot 0 is never used, so counting starts at slot 1.
  return static_cast<int>(std::count_if(FDevices.begin() + 1, FDevices.end(), [](auto* d) { return d != nullptr; }));
}

// The owner's role passes to the first bound user; nothing of the leaver stays referenced.
void TVQ_UsbThread::PassOwnershipLocked(TVQ_UsbDevice* leaver) {
  // Drops every trace of the leaver (login start times, the last command device, the pending tools
  // target and its queued commands), so the reader never reaches it after it has left.
  std::erase_if(FLoginStarted, [leaver](const auto& e) { return e.first == leaver; });
  if (FLastCmdDevice == leaver) FLastCmdDevice = nullptr;
  if (FToolsDataDevice == leaver) FToolsDataDevice = nullptr;
  std::erase_if(FCmdList, [leaver](const TCommand& c) { return c.Device == leaver; });
  if (FOwner != leaver) return;
  TVQ_UsbDevice* next = nullptr;
  // Prefers the lowest bound slot, then the oldest waiting device. For example, with slot 1 empty
  // and slot 2 holding B, B becomes owner.
  for (std::size_t i = 1; i < FDevices.size() && next == nullptr; ++i) next = FDevices[i];
  if (next == nullptr && !FNewDevices.empty()) next = FNewDevices.front();
  FOwner = next;
  if (next != nullptr) {
    // Each user keeps its own resumption address: the card keeps a buffer per user.
    FLogId = next->LogId();
    log::Info(FLogId, "TVQ_UsbThread.RemoveDevice new owner " + next->ToUserString());
  }
}

int TVQ_UsbThread::RemoveDevice(TVQ_UsbDevice* device) {
  int remaining = 0;
  {
    std::lock_guard<std::mutex> lock(FLockObj);
    bool found = false;
    for (std::size_t i = 1; i < FDevices.size(); ++i) {
      if (FDevices[i] != device) continue;
      FDevices[i] = nullptr;
      --FDeviceCount;
      found = true;
      // An owner leaving while others stay marks its card user in FClosedDevices: user 3 sets bit
      // 2 (0x04). User numbers outside 1..4 mark nothing.
      if (FDeviceCount > 0 && FOwner == device) {
        const std::uint8_t user = device->UserID();
        if (user >= 1 && user <= 4) FClosedDevices |= static_cast<std::uint8_t>(1u << (user - 1));
      }
    }
    if (!found) {
      const auto it = std::find(FNewDevices.begin(), FNewDevices.end(), device);
      if (it != FNewDevices.end()) {
        FNewDevices.erase(it);
        --FDeviceCount;
      } else if (FOwner == device) {
        FDeviceCount = std::max(0, FDeviceCount - 1);
      }
    }
    PassOwnershipLocked(device);
    // With no user left, no owner remains. Close then only sets a flag, outside the lock, and the
    // thread ends at its next empty read.
    if (FDeviceCount <= 0) FOwner = nullptr;
    remaining = FDeviceCount;
  }
  if (remaining <= 0) Close();
  return remaining;
}

// ---- commands ----

void TVQ_UsbThread::AddCommand(const std::string& entry, TVQ_UsbDevice* device) {
  std::lock_guard<std::mutex> lock(FLockObj);
  // An entry whose bytes 1..3 are 0x85 0x45 0x62 is accepted only from the current owner; anyone
  // else's copy is dropped with a log line.
  if (entry.size() >= 4 && static_cast<std::uint8_t>(entry[1]) == 0x85 && entry[2] == 0x45 && entry[3] == 0x62 &&
      device != FOwner) {
    log::Info(FLogId, "TVQ_UsbThread.AddCommand ignore CmdESPReadNVSb (not owner)");
    return;
  }
  FCmdList.push_back(TCommand{entry, device, 0});
}

void TVQ_UsbThread::DeleteCommands(TVQ_UsbDevice* device) {
  std::lock_guard<std::mutex> lock(FLockObj);
  std::erase_if(FCmdList, [device](const TCommand& c) { return c.Device == device; });
}

int TVQ_UsbThread::GetPendingCmdsCount() const {
  std::lock_guard<std::mutex> lock(FLockObj);
  return static_cast<int>(FCmdList.size());
}

void TVQ_UsbThread::RequestHardFeature() {
  // Follows TCommand's layout: the length byte 4 counts the four command bytes after it.
  const std::string entry{'\x04', '\x85', '\x45', '\x69', '\x05'};
  {
    std::lock_guard<std::mutex> lock(FLockObj);
    if (FOwner == nullptr) return;
    FCmdList.push_back(TCommand{entry, FOwner, 0});
    FReadHardFeatureRequested = true;
    FOwner->Router().HardFeatureRequested();
  }
  // Without a reader thread nothing would drain the queue, so tool mode sends at once, after the
  // lock is released.
  if (FToolMode) Write();
}

void TVQ_UsbThread::SetDeviceResetted() {
  std::lock_guard<std::mutex> lock(FLockObj);
  for (auto* d : FDevices)
    if (d != nullptr) d->SetDeviceResetted();
  for (auto* d : FNewDevices) d->SetDeviceResetted();
  // Clears the thread's reconnect state, so ApplyCDCFlagsLocked no longer checks repeat addresses
  // on the thread's behalf.
  FisReconnected = false;
}

std::uint32_t TVQ_UsbThread::GetDelayNextCmdMs() {
  std::lock_guard<std::mutex> lock(FLockObj);
  if (FDelayNextCmdMs == 0) return 0;
  // Unsigned subtraction survives tick wraparound. With a start of 0xFFFFFFF0 and a now of 0x10,
  // 0x20 = 32 ms have passed, so a 100 ms delay returns 68.
  const std::uint32_t passed = platform::TickCount() - FDelayStart;
  if (passed >= FDelayNextCmdMs) {
    FDelayNextCmdMs = 0;
    return 0;
  }
  return FDelayNextCmdMs - passed;
}

void TVQ_UsbThread::SetDelayNextCmdMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(FLockObj);
  FDelayNextCmdMs = ms;
  FDelayStart = platform::TickCount();
}

// ---- port and life ----

bool TVQ_UsbThread::GetUSBOpened() const { return FPortOpen; }

void TVQ_UsbThread::CloseUSB() {
  // Cleared before the close, so SetReadTimeoutMs stops applying timeouts to a closing port.
  FPortOpen = false;
  const int error = FPort.Close();
  if (error != platform::syserr::kSuccess) {
    std::lock_guard<std::mutex> lock(FLockObj);
    if (FOwner != nullptr)
      FOwner->SetSystemError(error, "Error close V+Q device \"" + FOwner->GetPortDisplayName() + "\"");
  }
}

// Only a request: EmptyRead ends the thread when a read comes back empty and no command is queued.
void TVQ_UsbThread::Close() { FTerminateOnTimeout = true; }

void TVQ_UsbThread::TerminateAndJoin() {
  FTerminated = true;
  CloseUSB();
  // The join is skipped when called from the reader thread itself, which cannot wait for its own
  // end.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id() &&
      !platform::EndStoppedThread(FThread, FFinished, platform::kReaderThreadEndWaitMs))
    log::Error(FLogId, "TVQ_UsbThread did not end in time");
}

std::string TVQ_UsbThread::ErrorMessage() const {
  std::lock_guard<std::mutex> lock(FLockObj);
  return FErrorMessage;
}

void TVQ_UsbThread::SetThreadError(std::uint32_t error, const std::string& message) {
  std::lock_guard<std::mutex> lock(FLockObj);
  FLastError = error;
  FErrorMessage = message;
}

void TVQ_UsbThread::Terminate(std::uint32_t error, const std::string& message) {
  if (error != 0) SetThreadError(error, message);
  // A timeout that was expected is logged as information rather than as an error.
  if (FTimeoutExpected && error == platform::syserr::kTimeout)
    LogInfo(".Terminate " + message);
  else if (error != 0)
    LogError(".Terminate " + message);
  FTerminated = true;
}

bool TVQ_UsbThread::Read() {
  if (FTerminated) return false;
  if (FESP) {
    // One ESP step tries up to 20 reads and stops at the first one that ReadESP reports as
    // successful.
    for (int i = 0; i < 20 && !FTerminated; ++i)
      if (ReadESP()) break;
  } else {
    ReadCDCBlock();
  }
  return !FTerminated;
}

bool TVQ_UsbThread::Write() {
  SendNextCommand();
  return !FTerminated;
}

void TVQ_UsbThread::Execute() {
  try {
    // Each pass sends at most one command, then does one read, so the read timeout bounds how long
    // a queued command waits.
    while (!FTerminated) {
      SendNextCommand();
      if (FTerminated) break;
      if (FESP)
        ReadESP();
      else
        ReadCDCBlock();
    }
  } catch (const std::exception& e) {
    SetThreadError(kExceptionError, e.what());
    LogError(std::string(".Execute failed: ") + e.what());
    FTerminated = true;
  }
  LogInfo(".Execute end, reports=" + std::to_string(FTotalReports) + ", bytes=" + std::to_string(FTotalBytesRead));
  FFinished.Set();
}

// ---- the list ----

std::shared_ptr<TVQ_UsbThread> TVQ_UsbThreadList::GetThread(TVQ_UsbDevice* device, bool isReconnected,
                                                            bool toolMode, std::shared_ptr<TVQ_UsbThread>& failed) {
  // Reset first, so the caller sees only this call's failed thread.
  failed.reset();
  // Held across the start, so that two users opening one card at once find one thread.
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& t : FThreads) {
    // Terminated threads are skipped, so a card whose thread is ending gets a fresh one. A
    // matching card that is not shared yields null.
    if (t->Terminated() || !t->HasDevice(device)) continue;
    if (!device->MultiUSB()) return nullptr;
    t->AddDevice(device);
    return t;
  }
  auto thread = std::make_shared<TVQ_UsbThread>(device, isReconnected, toolMode);
  // A thread that failed to start is never listed; only `failed` keeps it alive for its error
  // texts.
  if (!thread->Start()) {
    failed = thread;
    return nullptr;
  }
  FThreads.push_back(thread);
  return thread;
}

bool TVQ_UsbThreadList::CheckThread(TVQ_UsbDevice* device) {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& t : FThreads)
    if (!t->Terminated() && t->GetUSBOpened() && t->HasDevice(device)) return true;
  return false;
}

void TVQ_UsbThreadList::RemoveThread(const std::shared_ptr<TVQ_UsbThread>& thread) {
  std::lock_guard<std::mutex> lock(FLock);
  std::erase(FThreads, thread);
}

bool TVQ_UsbThreadList::Empty() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FThreads.empty();
}

std::size_t TVQ_UsbThreadList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FThreads.size();
}

TVQ_UsbThreadList& UsbThreads() {
  // A function-local static, created once on first use; C++ makes that initialisation thread-safe.
  static TVQ_UsbThreadList list;
  return list;
}

}  // namespace vq
