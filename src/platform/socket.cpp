// The socket parts above the system calls: lines and reads out of a connection's buffer,
// dotted addresses, the ICMP status texts, and the order in which Ping tries its methods.
#include "platform/socket.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/socket_common.hpp"
#include "platform/socket_system.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {

namespace detail {

namespace {
// Texts of the ICMP echo statuses in the wording the library reports them.
constexpr const char* kIcmpStatusTexts[] = {
    "The reply buffer was too small.",                                                 // 11001
    "The destination network was unreachable.",                                        // 11002
    "The destination host was unreachable.",                                           // 11003
    "The destination protocol was unreachable.",                                       // 11004
    "The destination port was unreachable.",                                           // 11005
    "Insufficient IP resources were available.",                                       // 11006
    "A bad IP option was specified.",                                                  // 11007
    "A hardware error occurred.",                                                      // 11008
    "The packet was too big.",                                                         // 11009
    "The request timed out.",                                                          // 11010
    "A bad request.",                                                                  // 11011
    "A bad route.",                                                                    // 11012
    "The time to live (TTL) expired in transit.",                                      // 11013
    "The time to live expired during fragment reassembly.",                            // 11014
    "A parameter problem.",                                                            // 11015
    "Datagrams are arriving too fast to be processed and datagrams may have been discarded.",  // 11016
    "An IP option was too big.",                                                       // 11017
    "A bad destination.",                                                              // 11018
};
// The status of the first text above; a status s has its text at index s - 11001.
constexpr std::uint32_t kIcmpStatusFirst = 11001;
// Lies outside the run of texts above, so IcmpStatusText gives it its own text.
constexpr std::uint32_t kIcmpGeneralFailure = 11050;
}  // namespace

bool ParseDottedIPv4(const std::string& text, std::uint32_t& address) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    std::uint32_t part = 0;
    std::size_t digits = 0;
    // Taking at most four digits keeps part below 10000, so it cannot overflow, and a fourth digit
    // still fails the check below: "0001" is rejected, while "001" reads as 1.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return false;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  address = value;
  return true;
}

std::string IcmpStatusText(std::uint32_t status) {
  // The count follows the table, 18 texts for 11001 to 11018; for example, 11010 gives index 9,
  // the time-out text.
  const std::uint32_t count = sizeof kIcmpStatusTexts / sizeof kIcmpStatusTexts[0];
  if (status >= kIcmpStatusFirst && status < kIcmpStatusFirst + count) return kIcmpStatusTexts[status - kIcmpStatusFirst];
  if (status == kIcmpGeneralFailure)
    return "A general failure. This error can be returned for some malformed ICMP packets.";
  return "Unknown status " + std::to_string(status);
}

PingResult ProbeTcp(const std::string& address, std::uint16_t port, const Deadline& deadline) {
  PingResult result;
  result.Method = "tcp-probe";
  const auto start = Deadline::Clock::now();
  std::unique_ptr<TcpConnection> connection;
  // The deadline is the one Ping used for its ICMP attempt, so the probe gets only what is left of
  // it, and 0 once it has passed.
  const int rc = ConnectTcp(address, port, deadline.PollMs(), connection);
  // A refusal comes from the host's own stack, so the host is there.
  if (rc == syserr::kSuccess || rc == syserr::kConnectionRefused) {
    result.Reachable = true;
    result.RoundTripMs = Deadline::MsSince(start);
    return result;
  }
  // A time-out is worded as the ICMP time-out, so both methods report it alike; other failures get
  // their system text.
  result.Error = rc == syserr::kSocketTimedOut ? IcmpStatusText(kIcmpTimedOut) : SystemErrorText(rc);
  return result;
}

}  // namespace detail

bool IsDottedIPv4(const std::string& text) {
  std::uint32_t address = 0;
  return detail::ParseDottedIPv4(text, address);
}

// Bytes that ReadLine left buffered are handed out first and alone, even when there are fewer than
// count, so this never waits while any are buffered. A connection broken by an overlong line keeps
// failing here.
int TcpConnection::Read(void* buffer, std::size_t count, std::size_t& read, int timeoutMs) {
  read = 0;
  std::lock_guard<std::mutex> guard(readLock_);
  if (brokenError_ != syserr::kSuccess) return brokenError_;
  if (count == 0) return syserr::kSuccess;
  if (!pending_.empty()) {
    read = std::min(count, pending_.size());
    std::memcpy(buffer, pending_.data(), read);
    pending_.erase(0, read);
    return syserr::kSuccess;
  }
  bool stopped = false;
  // stopped is not checked: a Shutdown or Close shows as read = 0 with success, the same as a
  // time-out.
  return Receive(buffer, count, read, timeoutMs, stopped);
}

// Ignores brokenError_, so it also drains a connection broken by an overlong line. The cap is
// checked before each receive, so total may pass maxBytes by less than one buffer.
std::size_t TcpConnection::Discard(int quietMs, std::size_t maxBytes) {
  std::lock_guard<std::mutex> guard(readLock_);
  std::size_t total = pending_.size();
  pending_.clear();
  char buffer[16384];
  while (total < maxBytes) {
    std::size_t n = 0;
    bool stopped = false;
    if (Receive(buffer, sizeof buffer, n, quietMs, stopped) != syserr::kSuccess || n == 0 || stopped) break;
    total += n;
  }
  return total;
}

int TcpConnection::ReadLine(std::string& line, std::size_t maxLength, int timeoutMs) {
  line.clear();
  std::lock_guard<std::mutex> guard(readLock_);
  if (brokenError_ != syserr::kSuccess) return brokenError_;
  // One deadline covers every receive below, so the whole call waits at most timeoutMs.
  const detail::Deadline deadline(timeoutMs);
  std::size_t scanned = 0;
  while (true) {
    // The search starts after the bytes already searched, so each byte is scanned for LF only
    // once.
    const std::size_t lf = pending_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::size_t end = lf;
      if (end > 0 && pending_[end - 1] == '\r') --end;
      // Checked on the whole line as well, so the outcome does not depend on how the
      // bytes were split into packets.
      if (end > maxLength) break;
      line.assign(pending_, 0, end);
      pending_.erase(0, lf + 1);
      return syserr::kSuccess;
    }
    scanned = pending_.size();
    // One byte over the cap may still be the CR of a line that is just long enough.
    if (pending_.size() > maxLength && (pending_.size() - maxLength > 1 || pending_.back() != '\r')) break;
    char chunk[4096];
    std::size_t got = 0;
    bool stopped = false;
    const int rc = Receive(chunk, sizeof chunk, got, deadline.PollMs(), stopped);
    // A receive error leaves the partial line in pending_ and does not mark the connection broken.
    if (rc != syserr::kSuccess) return rc;
    if (got == 0) {
      if (stopped) return syserr::kOperationAborted;
      if (deadline.Passed()) return syserr::kSocketTimedOut;
      continue;
    }
    pending_.append(chunk, got);
  }
  // Whatever follows is the middle of a line, not a line: nothing more is read from here.
  pending_.clear();
  brokenError_ = syserr::kLineTooLong;
  return brokenError_;
}

PingResult Ping(const std::string& address, std::uint32_t timeoutMs, std::uint16_t probePort) {
  PingResult result;
  std::uint32_t ip = 0;
  // Checked before any system call, so a host name reaches neither method.
  if (!detail::ParseDottedIPv4(address, ip)) {
    result.Error = "Not an ip address: " + address;
    return result;
  }
  const detail::Deadline deadline(timeoutMs);
  // When EchoIcmp returns true its result stands; otherwise the TCP probe gets whatever time the
  // shared deadline has left.
  if (detail::EchoIcmp(ip, deadline, result)) return result;
  return detail::ProbeTcp(address, probePort, deadline);
}

PingResult PingOneAtATime(const std::string& address, std::uint32_t timeoutMs, std::uint16_t probePort) {
  // A function-local static, created once; it orders only the calls made through this function,
  // not direct calls to Ping.
  static std::mutex lock;  // guards nothing but the order of the pings
  std::lock_guard<std::mutex> hold(lock);
  return Ping(address, timeoutMs, probePort);
}

}  // namespace vq::platform
