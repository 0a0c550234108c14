// A source's TCP log: the log lines of another instance's data server, received as text
// without opening a device, kept in a ring of 10,000 lines until the application reads them.
// Used on the caller's thread (under the source's gate); the receiver's data thread fills the
// ring under FRingLock.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vq_types.hpp"
#include "transport/server/tcp_receiver.hpp"

namespace vq {

class TSourceLogs;

class TSourceTcpLog {
 public:
  static constexpr std::size_t kCapacity = 10000;

  explicit TSourceTcpLog(TSourceLogs& logs) : FLogs(logs) {}
  ~TSourceTcpLog() { Close(); }
  TSourceTcpLog(const TSourceTcpLog&) = delete;
  TSourceTcpLog& operator=(const TSourceTcpLog&) = delete;

  // address "<IP>:<Port>"; an empty format switches its prefix off. The message replaces the
  // address on failure.
  TVQ_Result Open(const std::string& address, const std::string& logName, const std::string& timeFormat,
                  const std::string& cardTimeFormat, std::string& message);
  TVQ_Result Get(std::string& line);
  void Close();
  bool IsOpen() const { return FReceiver != nullptr; }
  TVQ_Result SendAppData(std::string& text) { return FReceiver->SendAppData(text); }

 private:
  void Received(std::string_view data, bool closed);

  TSourceLogs& FLogs;
  std::unique_ptr<TVQ_TcpReceiver> FReceiver;  // caller's thread

  std::mutex FRingLock;
  std::vector<std::string> FRing;  // guarded by FRingLock
  std::size_t FRead = 0;           // guarded by FRingLock
  std::size_t FWrite = 0;          // guarded by FRingLock
  std::size_t FCount = 0;          // guarded by FRingLock
  bool FOverflow = false;          // guarded by FRingLock
};

}  // namespace vq
