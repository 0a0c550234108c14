/*
 * Runs one request over its own TCP connection: connect within the peer's deadline, let the
 * composer build the bytes, tie the connection to the cancel object, write, then let the reader
 * take the answer. The returned stage tells where it stopped.
 */
#include "device/short_request.hpp"

#include <memory>

#include "platform/socket.hpp"

namespace vq {

TVQ_ShortRequestEnd RunShortRequest(const TVQ_ShortRequestPeer& peer, TVQ_RequestCancel* cancel,
                                    const TVQ_ShortRequestCompose& compose, const TVQ_ShortRequestRead& read) {
  using TStage = TVQ_ShortRequestEnd::TStage;
  // The unique_ptr owns the connection, so it is closed on every return below.
  std::unique_ptr<platform::TcpConnection> c;
  if (const int e = platform::ConnectTcp(peer.Host, peer.Port, peer.ConnectMs, c); e != 0)
    return {TStage::ConnectFailed, e};
  const std::optional<std::string> bytes = compose(*c);
  if (!bytes) return {TStage::NotSent, 0};
  const TVQ_RequestCancel::TScope attached(cancel, c.get());
  if (!attached.Attached()) return {TStage::Cancelled, 0};
  if (const int e = c->WriteAll(bytes->data(), bytes->size(), peer.WriteMs); e != 0)
    return {TStage::WriteFailed, e};
  read(*c);
  return {TStage::Read, 0};
}

}  // namespace vq
