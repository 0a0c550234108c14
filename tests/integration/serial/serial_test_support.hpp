// Test side of a serial device on an emulated card: a reader that answers ptColdfire frames
// the way the report device does (one answer byte per frame, a waiting command in place of
// the answer, then byte by byte against the echo), a reader of ptESP transmit reports from
// the receive buffer, and a checker that counters arrive without loss or repetition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "protocol/bytes.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/serial_ack.hpp"
#include "emulators/pty_endpoint.hpp"
#include "emulators/serial_card_emulator.hpp"
#include "transport/serial/serial_device.hpp"

namespace vq::test {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Polls until `done` or the deadline; the last result of `done`.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = SteadyClock::now() + milliseconds(timeoutMs);
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Opens the line; the caller's reads then run the detection that starts the reader thread.
inline ::testing::AssertionResult OpenAndDetect(TVQ_SerialDevice& dev) {
  std::string message;
  if (!dev.OpenPort(message)) return ::testing::AssertionFailure() << "open failed: " << message;
  const bool detected = WaitFor([&] {
    dev.DeviceRead(1);
    return dev.PeerType() != ptUnknown;
  }, 5000);
  if (!detected) return ::testing::AssertionFailure() << "no card detected";
  return ::testing::AssertionSuccess();
}

// Starts an emulator or skips the test where the platform has no pseudo-terminals.
#define VQ_START_EMULATOR(emu)                        \
  do {                                                \
    std::string why_;                                 \
    ASSERT_TRUE((emu).Start(why_)) << why_;           \
  } while (false)

// A stable name for the emulated line: a link that can be pointed at the next line after
// the card vanished, as the system's by-id links follow an unplugged adapter.
class TLineLink {
 public:
  explicit TLineLink(const std::string& name) {
    const char* tmp = std::getenv("VQ_TEST_TMP");
    dir_ = std::filesystem::path(tmp != nullptr ? tmp : std::filesystem::temp_directory_path().string());
    std::filesystem::create_directories(dir_);
    // Unique per run: test programs of other builds may run at the same time.
    std::random_device random;
    path_ = dir_ / (name + "_" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::remove(path_);
  }
  ~TLineLink() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // A COM port (under Wine) is its own stable name: the card that comes back gets the same
  // port again, and the port is gone while the card is.
  void PointTo(const std::string& target) {
    port_ = target.rfind("/", 0) == 0 ? "" : target;
    if (!port_.empty()) return;
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(target, path_);
  }
  std::string Path() const { return port_.empty() ? path_.string() : port_; }
  // The line is gone: the name leads nowhere. A vanished pseudo-terminal's number is soon
  // given to another test's terminal, which a re-open through the old name would reach.
  void Unplug() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path dir_, path_;
  std::string port_;
};

// Checks that counters come in order, each exactly once.
class TCounterCheck {
 public:
  void Add(std::uint64_t counter) {
    if (counter != next_) ++faults_;
    if (faults_ == 1 && counter != next_) first_ = "expected " + std::to_string(next_) + ", got " + std::to_string(counter);
    next_ = counter + 1;
    ++count_;
  }
  std::uint64_t Count() const { return count_; }
  std::uint64_t Next() const { return next_; }
  int Faults() const { return faults_; }
  const std::string& FirstFault() const { return first_; }

 private:
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  int faults_ = 0;
  std::string first_;
};

class TColdfireReader {
 public:
  explicit TColdfireReader(TVQ_SerialDevice& dev) : dev_(dev) {}

  void Queue(const std::string& command) { commands_.push_back(command); }
  bool CommandRunning() const { return !command_.empty(); }

  // One step: the next report payload, or nothing (no data yet, a bad frame, a command byte).
  std::optional<std::string> Poll() {
    if (!command_.empty()) {
      Echo();
      return std::nullopt;
    }
    const auto amount = static_cast<std::size_t>(std::max(dev_.BufferAmount(), 0));
    const std::string chunk = dev_.PeekAnsi(static_cast<int>(std::clamp<std::size_t>(amount, 1, 512)));
    const auto now = SteadyClock::now();
    if (chunk.empty()) {
      // A second without bytes: drop a partial frame and tell the card.
      if (now - lastByte_ > milliseconds(kSerialReceiveTimeoutMs)) {
        SerialAckTimeout(state_);
        Write(kSerialTimeoutAnswer);
        lastByte_ = now;
      }
      return std::nullopt;
    }
    lastByte_ = now;
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      TSerialStep step = SerialAckFeed(state_, static_cast<std::uint8_t>(chunk[i]));
      if (step.Event == TSerialEvent::seByte || step.Event == TSerialEvent::seOverflow ||
          step.Event == TSerialEvent::seIllegalBE)
        continue;
      dev_.ConfirmPeekedData(static_cast<std::uint32_t>(i + 1));
      if (step.Event == TSerialEvent::seRepeatedEnd) {
        ++repeatedAnswers_;
        Write(step.Answer);
        return std::nullopt;
      }
      if (step.Event != TSerialEvent::seFrameOk) {
        ++badFrames_;
        Write(step.Answer);
        return std::nullopt;
      }
      if (commands_.empty()) {
        Write(state_.FLastAckn);
      } else {
        command_ = commands_.front();
        commands_.pop_front();
        echo_.clear();
        Write(static_cast<std::uint8_t>(command_[0]));
      }
      dev_.IncReportCounter();
      return std::string(step.Payload.begin(), step.Payload.end());
    }
    dev_.ConfirmPeekedData(static_cast<std::uint32_t>(chunk.size()));
    return std::nullopt;
  }

  int BadFrames() const { return badFrames_; }
  int RepeatedAnswers() const { return repeatedAnswers_; }

 private:
  void Write(std::uint8_t b) { dev_.DeviceWrite(std::string(1, static_cast<char>(b))); }

  void Echo() {
    std::uint8_t b = 0;
    while (dev_.PeekChar(b)) {
      dev_.ConfirmPeekedData(1);
      if (b == state_.FLastEOL) continue;
      echo_.push_back(static_cast<char>(b));
      if (echo_.size() < command_.size()) {
        Write(static_cast<std::uint8_t>(command_[echo_.size()]));
        continue;
      }
      if (echo_ != command_) {
        echo_.clear();
        Write(static_cast<std::uint8_t>(command_[0]));
        continue;
      }
      command_.clear();
      Write(state_.FLastAckn);
      return;
    }
  }

  TVQ_SerialDevice& dev_;
  TSerialAckState state_;
  std::deque<std::string> commands_;
  std::string command_, echo_;
  int badFrames_ = 0;
  int repeatedAnswers_ = 0;
  SteadyClock::time_point lastByte_ = SteadyClock::now();
};

// Complete transmit reports from the receive buffer of a ptESP device.
inline std::optional<std::string> NextTransmitReport(TVQ_SerialDevice& dev) {
  auto& buf = dev.ReceiveBuffer();
  const std::string head = buf.PeekAnsiString(kTransmitHeaderSize);
  if (head.empty()) return std::nullopt;
  const auto h = ParseTransmitReportHeader(wire_bytes::AsBytes(head));
  const std::string report = buf.ReadAnsiString(static_cast<std::uint32_t>(TransmitReportLength(*h)));
  if (report.empty()) return std::nullopt;
  return report;
}

// The device's last error, then cleared, as the report device takes it.
inline std::pair<TVQ_Result, std::string> TakeError(TVQ_SerialDevice& dev) {
  std::pair<TVQ_Result, std::string> e{dev.ErrorCode(), dev.ErrorMessage()};
  if (e.first != VQ_No_Err) dev.QuitError();
  return e;
}

}  // namespace vq::test
