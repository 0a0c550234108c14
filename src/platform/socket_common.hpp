// What the socket files share without the system's headers: the deadline of a timed wait,
// the dotted address parser, the texts of ICMP echo statuses and the TCP reachability probe.
// Not for callers outside src/platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/socket.hpp"

namespace vq::platform::detail {

// The end of a timed wait on the monotonic clock, so that a wall-clock change neither
// shortens nor stretches it. A negative time means no limit.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(std::int64_t timeoutMs)
      : unlimited_(timeoutMs < 0), end_(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs)) {}
  bool Unlimited() const { return unlimited_; }
  bool Passed() const { return !unlimited_ && Clock::now() >= end_; }
  // Whole milliseconds from start until now: the round trip of an echo or a probe.
  static std::uint32_t MsSince(Clock::time_point start) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  // The wait of one poll: -1 without limit, 0 once passed, else rounded up so that a poll
  // never ends before the deadline and a caller never spins on a 0 ms remainder.
  int PollMs() const {
    if (unlimited_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    const auto ms = (left + 999) / 1000;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
  }

 private:
  bool unlimited_;
  Clock::time_point end_;
};

// Dotted decimal IPv4 ("a.b.c.d", each 0..255, leading zeros read as decimal) into host
// byte order; false for anything else. The one parser, so that no system parser reads
// "010" as octal behind the check.
bool ParseDottedIPv4(const std::string& text, std::uint32_t& address);

// The text of an ICMP echo status (11001 .. 11050, the IP_STATUS numbers).
std::string IcmpStatusText(std::uint32_t status);
inline constexpr std::uint32_t kIcmpTimedOut = 11010;

// Connects to address:port within the deadline: connected or refused is reachable.
PingResult ProbeTcp(const std::string& address, std::uint16_t port, const Deadline& deadline);

}  // namespace vq::platform::detail
