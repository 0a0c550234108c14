// A management request on a connection of its own: connect within a deadline, send the
// request, and read its answer while a cancel from another thread can end the wait. The
// network card and the TCP receiver ask their peers this way; what the request says and how
// its answer reads is theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/request_thread.hpp"

namespace vq {

namespace platform {
class TcpConnection;
}

struct TVQ_ShortRequestEnd {
  enum class TStage : std::uint8_t {
    Read,           // sent; the reader had its turn
    ConnectFailed,  // Error: why
    NotSent,        // the composer kept the request back
    Cancelled,      // cancelled before the request went
    WriteFailed,    // Error: why
  };
  TStage Stage = TStage::Read;
  int Error = 0;
};

// Where a request goes, and how long its connect and its sending may take.
struct TVQ_ShortRequestPeer {
  std::string Host;
  std::uint16_t Port = 0;
  int ConnectMs = 0;
  int WriteMs = 0;
};

// compose: called once the connection stands, gives the bytes to send (the local address is
// known only now), or nothing to keep the request back.
// read: reads the answer with its own deadline; a cancel ends that wait.
using TVQ_ShortRequestCompose = std::function<std::optional<std::string>(platform::TcpConnection&)>;
using TVQ_ShortRequestRead = std::function<void(platform::TcpConnection&)>;

TVQ_ShortRequestEnd RunShortRequest(const TVQ_ShortRequestPeer& peer, TVQ_RequestCancel* cancel,
                                    const TVQ_ShortRequestCompose& compose, const TVQ_ShortRequestRead& read);

}  // namespace vq
