// Where a source's report goes on the broker, and how report lines are gathered into
// messages. Pure code: the bridge's poll thread calls it, the unit tests drive it alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/outbox.hpp"

namespace vqtool::bridge {

// Topics below the prefix.
inline constexpr const char* kReports = "reports";
inline constexpr const char* kRecords = "records";
inline constexpr const char* kEvents = "events";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kCommands = "cmd";
inline constexpr const char* kCommandResults = "cmd/result";

// The longest command text taken from PREFIX/cmd: a command of the card's longest, written
// with a blank between its bytes, fits several times. A longer message is answered as
// invalid without being copied.
inline constexpr std::size_t kMaxCommandText = 4096;
// What the bridge asks the broker to send it at most in one packet (MQTT 5): room for a
// command text that is answered as too long, while a message of any size beyond it never
// reaches the bridge's memory.
inline constexpr std::size_t kMaxIncomingPacket = 64 * 1024;

struct TRoute {
  // Below "info/" when the line is kept as the retained state of the card ("version",
  // "7901", "7902"); empty otherwise.
  std::string info;
  // Errors and data-flow reports also go to the events topic.
  bool event = false;
};

// Report code of a line: its first four hexadecimal digits, or -1 for a text without one
// (the library's connection and device error texts).
int LineCode(std::string_view line);
TRoute RouteCode(int code);
TRoute RouteLine(std::string_view line);

// A record's fields the routing needs (the 512-byte layout of Multi_GetReportStruct).
struct TRecordView {
  int type = 0;  // 0 none, 1 error, 2 message, 3 phase, 4 double, 5 int32
  int result = 1;
  int code = 0;
  std::string text;  // error and message records
};
TRecordView ViewRecord(const unsigned char* record, std::size_t size);

// Gathers items (lines joined by a newline, or records back to back) into one message until
// it holds maxItems or its first item is maxAge old. maxItems 1 sends every item alone.
class TBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  TBatcher(std::string topic, std::size_t maxItems, std::chrono::milliseconds maxAge, std::string_view separator);

  void Add(std::string_view item, Clock::time_point now);
  bool Due(Clock::time_point now) const;
  bool Empty() const { return items_ == 0; }
  TMessage Take();

 private:
  const std::string topic_;
  const std::size_t maxItems_;
  const std::chrono::milliseconds maxAge_;
  const std::string separator_;
  std::string payload_;
  std::size_t items_ = 0;
  Clock::time_point first_{};
};

}  // namespace vqtool::bridge
