// The card's end of an emulated serial line: the controlling side of a pseudo-terminal
// pair. The library opens the other end by its path like any serial port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vq::test {

// CPU time of the calling thread in seconds (for the benchmarks, which must not count the
// card's own work as the library's).
double ThreadCpuSeconds();

// Whether a program reading the line sees its end (an unplugged adapter) as a read error.
// Wine reads a pseudo-terminal whose other end is gone as silence, and only writes fail:
// there a vanished line cannot be told from a quiet card, and the tests of it skip.
bool LineLossIsSeen();
inline constexpr const char* kLineLossUnseen =
    "under Wine a vanished line reads as silence, not as an error: its loss cannot be seen";

class TPtyEndpoint {
 public:
  TPtyEndpoint();
  ~TPtyEndpoint();
  TPtyEndpoint(const TPtyEndpoint&) = delete;
  TPtyEndpoint& operator=(const TPtyEndpoint&) = delete;

  // Creates a new pair in raw mode; false (with a reason) where there are no pseudo-terminals.
  bool Open(std::string& error);
  // The other end disappears with it, as an unplugged adapter does.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Path of the end the library opens, e.g. /dev/pts/5 (COM5 under Wine).
  const std::string& DevicePath() const { return path_; }
  // True while the other end is open (it has been opened and not closed since).
  bool PeerConnected();
  // Waits up to timeoutMs for input (or, with wantWrite, for room to write).
  void Wait(bool wantWrite, int timeoutMs);
  // Non-blocking: bytes read (0 = none), or -1 when the line is closed.
  int ReadSome(std::uint8_t* buffer, std::size_t max);
  // Non-blocking: bytes written (0 = line full or other end closed), or -1 when closed.
  int WriteSome(const std::uint8_t* data, std::size_t n);

 private:
  // Atomic so that a wait may run while another thread closes the line.
  std::atomic<int> fd_{-1};
  std::string path_;
  // Where the platform has no pseudo-terminals of its own: the line kept by a relay.
  struct Relay;
  std::unique_ptr<Relay> relay_;
};

}  // namespace vq::test
