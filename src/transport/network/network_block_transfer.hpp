// The block transfer of a network card: a BLOCK request on a management connection of its own,
// which then stays open for the block's bytes and the card's last word on them. It owns that
// connection; the device around it keeps the command delays and the error the caller reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/vq_types.hpp"
#include "protocol/network_request.hpp"

namespace vq {

namespace platform {
class TcpConnection;
}

class TVQ_NetworkBlockTransfer {
 public:
  struct TResult {
    TVQ_Result Code = VQ_No_Err;
    std::string Text;  // the error the device reports; empty when Code is VQ_No_Err
    bool Ok() const { return Code == VQ_No_Err; }
  };

  TVQ_NetworkBlockTransfer(int connectMs, int answerMs, std::size_t maxAnswer);
  ~TVQ_NetworkBlockTransfer();
  TVQ_NetworkBlockTransfer(const TVQ_NetworkBlockTransfer&) = delete;
  TVQ_NetworkBlockTransfer& operator=(const TVQ_NetworkBlockTransfer&) = delete;

  // Forgets a transfer left unfinished.
  void Reset();
  // exchanged: the request and the card's answer, for the log, once an answer was read.
  TResult Start(const std::string& host, std::uint16_t port, const TNetworkAddress& server, std::uint32_t len,
                std::uint32_t addr, bool crypted, std::string& exchanged);
  TResult Continue(const std::string& bytes);
  TResult Stop();

 private:
  const int FConnectMs;
  const int FAnswerMs;
  const std::size_t FMaxAnswer;
  // Caller's thread only.
  std::unique_ptr<platform::TcpConnection> FConnection;
  std::uint32_t FSum = 0;  // bytes sent in this block
};

}  // namespace vq
