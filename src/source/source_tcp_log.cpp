/*
 * Receives another instance's log lines over TCP into a ring of kCapacity strings: the receiver's
 * callback writes at FWrite, Get reads at FRead, and both hold FRingLock. Open checks the address
 * and log name, closes an earlier receiver, sizes the ring and then starts the receiver. Close
 * destroys the receiver before clearing the ring, so no callback writes to a cleared ring. A full
 * ring drops new data, logs one overflow error and lets the next Get report the overflow with the
 * line it takes.
 */
#include "source/source_tcp_log.hpp"

#include <cstdlib>

#include "source/source_logs.hpp"
#include "source/tcp_log_address.hpp"

namespace vq {

TVQ_Result TSourceTcpLog::Open(const std::string& address, const std::string& logName, const std::string& timeFormat,
                               const std::string& cardTimeFormat, std::string& message) {
  if (const TVQ_Result checked = CheckTcpLogAddress(address, timeFormat, cardTimeFormat, message); checked != VQ_No_Err)
    return checked;
  // The log name travels inside a request line: a line end would split it into two requests.
  if (logName.find_first_of("\r\n") != std::string::npos) {
    message = "Invalid log name=" + logName;
    return VQ_Err_BadFormat;
  }
  Close();
  const std::size_t colon = address.find(':');
  const std::string ip = address.substr(0, colon);
  // CheckTcpLogAddress has already made the port 1 to 5 digits up to 65535, so the cast keeps its
  // value.
  const auto port = static_cast<std::uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10));
  {
    std::lock_guard<std::mutex> lock(FRingLock);
    // Sized before the receiver exists, so its first callback finds room; an empty ring makes
    // Received drop data.
    FRing.assign(kCapacity, std::string());
  }
  FReceiver = std::make_unique<TVQ_TcpReceiver>(FLogs.LogId(), ip, port,
                                                [this](std::string_view data, bool closed) { Received(data, closed); });
  // The log name goes as "MODE=<name>"; each time prefix is on only when its format is non-empty.
  if (!FReceiver->OpenPort("MODE=" + logName, !timeFormat.empty(), timeFormat, !cardTimeFormat.empty(), cardTimeFormat)) {
    const TVQ_Result code = FReceiver->ErrorCode();
    message = FReceiver->ErrorMessage();
    // Without a receiver IsOpen is false; its error code and message are returned.
    FReceiver.reset();
    return code;
  }
  FLogs.Info(".OpenTcpLog " + address + " MODE=" + logName);
  return VQ_No_Err;
}

void TSourceTcpLog::Received(std::string_view data, bool closed) {
  bool overflowed = false;
  {
    std::lock_guard<std::mutex> lock(FRingLock);
    // Data arriving after Close finds an empty ring and is dropped.
    if (FRing.empty()) return;
    if (FCount >= kCapacity) {
      // True only for the first dropped line since Get last reported an overflow.
      overflowed = !FOverflow;
      FOverflow = true;
    } else {
      // A closed notice is stored as an empty line; FWrite 9999 wraps to 0.
      FRing[FWrite] = closed ? std::string() : std::string(data);
      FWrite = (FWrite + 1) % kCapacity;
      ++FCount;
    }
  }
  // Written once per overflow, and not while the reader waits for the ring.
  if (overflowed) FLogs.Error("TcpReceiver.Overflow ignore data");
}

TVQ_Result TSourceTcpLog::Get(std::string& line) {
  line.clear();
  {
    std::lock_guard<std::mutex> lock(FRingLock);
    if (FCount > 0) {
      line = std::move(FRing[FRead]);
      // Cleared because a moved-from string's contents are unspecified.
      FRing[FRead].clear();
      FRead = (FRead + 1) % kCapacity;
      --FCount;
      // The overflow is reported together with the oldest kept line, then forgotten.
      if (FOverflow) {
        FOverflow = false;
        return VQ_Err_ReceiveBufferOverflow;
      }
      return VQ_No_Err;
    }
  }
  if (!FReceiver) return VQ_No_Err;
  // With the ring empty, a receiver error is returned once with its message; QuitError clears it.
  if (const TVQ_Result code = FReceiver->ErrorCode(); code != VQ_No_Err) {
    line = FReceiver->ErrorMessage();
    FReceiver->QuitError();
    return code;
  }
  return VQ_No_Err;
}

void TSourceTcpLog::Close() {
  // The receiver's threads end before the ring goes.
  FReceiver.reset();
  std::lock_guard<std::mutex> lock(FRingLock);
  FRing.clear();
  FRead = FWrite = FCount = 0;
  FOverflow = false;
}

}  // namespace vq
