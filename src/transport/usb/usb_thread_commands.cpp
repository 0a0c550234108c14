/*
 * Sends queued commands to the card and applies their side effects. SendNextCommand takes the
 * front of FCmdList under FLockObj and decides whether the command is held back, dropped, or needs
 * a user switch first. It then writes outside the lock through WriteBytes, which takes FLockObj
 * itself. If the sending device is still attached, AfterCommandLocked records what the command
 * implies: stop and reset flags, the pause before the next command, login start times and the
 * tools-data device. Entries with no device are disconnects of a card user, written by
 * SendCommandDisconnect.
 */
#include <algorithm>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"
#include "transport/usb/usb_thread.hpp"

namespace vq {

namespace {

// Returns 0 past the end, so checks on short commands compare against zero instead of reading out
// of range.
std::uint8_t At(const std::string& s, std::size_t i) { return i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0; }
bool Starts(const std::string& cmd, std::uint8_t a, std::uint8_t b) { return At(cmd, 0) == a && At(cmd, 1) == b && cmd.size() >= 2; }

// A first byte of 0x80 or above counts, except 85 and BC to BF; an empty command never counts.
bool IsMeasurementChanging(const std::string& cmd) {
  const std::uint8_t c = At(cmd, 0);
  return !cmd.empty() && c >= 0x80 && c != 0x85 && c != 0xBC && c != 0xBD && c != 0xBE && c != 0xBF;
}

bool IsToolsDataCommand(const std::string& cmd) {
  if (cmd.size() < 2 || At(cmd, 0) != 0x85) return false;
  const std::uint8_t c = At(cmd, 1);
  return (c >= 0x38 && c <= 0x3E) || c == 0x40 || c == 0x41 || c == 0x42 || c == 0x44;
}

// Builds a length-prefixed queue entry: Entry({0x85, 0x60}) gives the three bytes 02 85 60, which
// is why senders strip the first byte with substr(1) before looking at the command.
std::string Entry(std::initializer_list<std::uint8_t> bytes) {
  std::string s(1, static_cast<char>(bytes.size()));
  for (const std::uint8_t b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace

// Succeeds only when every byte is written. A short write that reports success, or a semaphore
// timeout, ends the thread with a timeout and a hex dump. Any other error ends it with that error
// code.
bool TVQ_UsbThread::WriteBytes(const std::string& bytes, TVQ_UsbDevice* reportTo) {
  std::size_t written = 0;
  const int error = FPort.Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), written);
  if (error == platform::syserr::kSuccess && written == bytes.size()) return true;
  if (error == platform::syserr::kSuccess || error == platform::syserr::kSemTimeout) {
    Terminate(platform::syserr::kTimeout, "Sending command Timeout, requested=" + std::to_string(bytes.size()) +
                                              ", written=" + std::to_string(written) + ", data=" + BytesToHex(bytes));
    return false;
  }
  const std::string text = "Sending command failed: (" + std::to_string(error) + ")=" + platform::SystemErrorText(error);
  {
    // The error goes to reportTo only while it is the owner or still attached, checked under the
    // lock so a device detached meanwhile is not touched.
    std::lock_guard<std::mutex> lock(FLockObj);
    if (reportTo != nullptr && (reportTo == FOwner || AttachedLocked(reportTo)))
      reportTo->SetSystemError(error, "Sending command failed");
  }
  Terminate(static_cast<std::uint32_t>(error), text);
  return false;
}

bool TVQ_UsbThread::SwitchUser(std::uint8_t user) {
  platform::SleepMs(5);
  const bool ok = WriteBytes(Entry({0x85, static_cast<std::uint8_t>(0x27 + user)}), nullptr);
  platform::SleepMs(5);
  return ok;
}

// Switches the card to the user, then records it so the next queued command is forced to switch
// again. FLastCmdDevice is cleared so no device counts as current. Finally the 85 60 entry is
// written. If the switch write fails, nothing is recorded and no stop is sent.
void TVQ_UsbThread::SendCommandDisconnect(std::uint8_t user) {
  LogInfo(".SendCommandDisconnect UserID=" + std::to_string(user));
  if (!WriteBytes(Entry({0x85, static_cast<std::uint8_t>(0x27 + user)}), nullptr)) return;
  {
    std::lock_guard<std::mutex> lock(FLockObj);
    FDisconnectedUserId = user;
    FLastCmdDevice = nullptr;
  }
  platform::SleepMs(5);
  WriteBytes(Entry({0x85, 0x60}), nullptr);
}

void TVQ_UsbThread::SendNextCommand() {
  // A pending delay of exactly 1 on ESP is cleared and ignored. Otherwise, outside tool mode the
  // command waits for a later call, and in tool mode the thread sleeps the delay out here.
  const std::uint32_t delay = GetDelayNextCmdMs();
  if (delay != 0) {
    if (FESP && delay == 1) {
      SetDelayNextCmdMs(0);
    } else if (!FToolMode) {
      return;
    } else {
      platform::SleepMs(delay);
    }
  }
  TCommand cmd;
  std::uint8_t switchTo = 0;
  {
    std::lock_guard<std::mutex> lock(FLockObj);
    if (FCmdList.empty()) return;
    // The front is copied; it is popped only once it is certain to be sent or dropped, so a held
    // command stays first in line.
    cmd = FCmdList.front();
    if (cmd.Device == nullptr) {
      FCmdList.pop_front();
    } else {
      TVQ_UsbDevice* user = cmd.Device;
      const std::string command = cmd.Entry.substr(1);
      const bool isOpen = At(command, 0) == 0xBE;
      const bool isStop = Starts(command, 0x85, 0x60);
      const TCmdResponseType awaited = user->CmdResponse();
      // While the device awaits a response the queue stalls, except for an open (BE) command sent
      // while a login answer is awaited.
      if (awaited != crt_none && !(isOpen && awaited == crt_login)) return;
      FCmdList.pop_front();
      if (Starts(command, 0x85, 0x42) && At(command, 2) == 0x01) {
        FReadConnectedUsers = true;
        user->Router().ConnectedUsersRequested();
      }
      // A device refused for too many users loses every command but open and stop; the entry is
      // already popped, so it is discarded.
      if (user->TooManyUsers() && !isOpen && !isStop) {
        log::Info(FLogId, "TVQ_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen " + BytesToHex(command));
        return;
      }
      // Commands go only under the user number the card confirmed: a user the card refused
      // must not stop, or command, whichever user the card is switched to.
      const std::uint8_t confirmed = user->UserID();
      const bool hasUser = confirmed >= 1 && confirmed <= 4;
      if (isStop && !hasUser && FOwner != nullptr && FOwner->MultiUSB()) {
        log::Info(FLogId, "TVQ_UsbThread.SendNextCommand stop without a confirmed user -> not sent");
        user->SetStopSent(true);
        return;
      }
      const bool repeatCmd = At(command, 0) == 0x85 && At(command, 1) >= 0x74 && At(command, 1) <= 0x77;
      // A switch precedes repeat commands (85 74 to 85 77), stops, and any non-open command from a
      // device other than the last one. After a disconnect the next command always switches,
      // because the card was left on the disconnected user.
      bool needSwitch = repeatCmd || isStop || (!isOpen && FLastCmdDevice != user);
      if (FDisconnectedUserId != 0) {
        needSwitch = true;
        FDisconnectedUserId = 0;
      }
      // Switching happens only with several USB users and a confirmed user 1 to 4; FLastCmdDevice
      // moves only when a switch is actually made.
      if (needSwitch && FOwner != nullptr && FOwner->MultiUSB() && hasUser) {
        switchTo = confirmed;
        FLastCmdDevice = user;
      }
    }
  }
  // Entries without a device are disconnect requests, such as those QueueOrphanDisconnectsLocked
  // queues for orphaned users.
  if (cmd.Device == nullptr) {
    SendCommandDisconnect(cmd.DisconnectUser);
    return;
  }
  // Switch and write run after the lock is released, since WriteBytes locks FLockObj itself and
  // std::mutex is not recursive.
  if (switchTo != 0 && !SwitchUser(switchTo)) return;
  if (!WriteBytes(cmd.Entry, cmd.Device)) return;
  std::lock_guard<std::mutex> lock(FLockObj);
  // The device may have been detached while the write ran unlocked, so side effects are applied
  // only if it is still attached.
  const bool attached = AttachedLocked(cmd.Device);
  if (attached) AfterCommandLocked(cmd.Device, cmd.Entry.substr(1));
}

void TVQ_UsbThread::AfterCommandLocked(TVQ_UsbDevice* user, const std::string& command) {
  if (IsMeasurementChanging(command) && !user->TooManyUsers()) {
    const std::uint8_t id = user->UserID();
    if (id >= 1 && id <= 4) {
      // Only users 1 to 4 have a flag slot here; without a confirmed user the receive buffer is
      // left alone too.
      FIgnoreDataUntilStreamInterrupted[id] = true;
      user->ReceiveBuffer().Clear();
    }
  }
  // Resets (85 50, 85 51) and stops (85 60) mark the device stopped. A timeout is expected only
  // when the owner itself stopped.
  const bool reset = Starts(command, 0x85, 0x50) || Starts(command, 0x85, 0x51);
  if (reset && FOwner != nullptr) FOwner->SetResetCmdSent();
  if (reset || Starts(command, 0x85, 0x60)) {
    user->SetStopSent(true);
    if (user == FOwner) FTimeoutExpected = true;
  }
  if (Starts(command, 0x85, 0x30)) FTimeoutExpected = true;

  // Sets the pause before the next command: 20 for 85 23, 85 43 and commands starting 02 or 03, 30
  // for 85 25, and on ESP 50 for 85 32 or 5 otherwise. Without a match, non-ESP keeps the earlier
  // delay.
  std::uint32_t delay = 0;
  if (Starts(command, 0x85, 0x23) || Starts(command, 0x85, 0x43) || At(command, 0) == 0x02 || At(command, 0) == 0x03)
    delay = 20;
  else if (Starts(command, 0x85, 0x25))
    delay = 30;
  else if (FESP)
    delay = Starts(command, 0x85, 0x32) ? 50 : 5;
  if (delay != 0) {
    FDelayNextCmdMs = delay;
    FDelayStart = platform::TickCount();
  }
  // FRepeatAddrTicks also gates how long ReadESP waits before giving up a reconnect.
  if (Starts(command, 0x04, 0x73)) {
    // The card needs a moment to go back to the resumption address.
    FRepeatAddrTicks = platform::TickCount();
    FDelayNextCmdMs = 1000;
    FDelayStart = FRepeatAddrTicks;
  }
  // An earlier start for the same device is replaced, so CheckLoginDeadlinesLocked measures from
  // the latest open.
  if (At(command, 0) == 0xBE && user->CmdResponse() == crt_login) {
    std::erase_if(FLoginStarted, [user](const auto& e) { return e.first == user; });
    FLoginStarted.emplace_back(user, platform::TickCount());
  }
  // The device that was last switched to is preferred over the sender, since that is the user the
  // card is serving.
  if (IsToolsDataCommand(command)) FToolsDataDevice = FLastCmdDevice != nullptr ? FLastCmdDevice : user;
  if (FESP) {
    user->Confirmations().CommandWritten(command);
  } else {
    user->SetLastCommand(command);
  }
}

}  // namespace vq
