/*
 * Decides from a line's first bytes whether a ptColdfire or a ptESP card answers, collecting bytes
 * in FBytes across calls until Check can tell. A read ending in a frame-end byte is judged as a
 * ptColdfire frame whose first byte gives its length; otherwise the bytes are searched for the
 * ptESP transmit magic. TakeBytes then hands over what was read.
 */
#include "transport/serial/serial_peer_detection.hpp"

#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq {

TVQ_SerialPeerDetection::TVerdict TVQ_SerialPeerDetection::Check(const TRead& read, const TLog& log) {
  // The leading byte is dropped only from the bytes of the first read.
  const bool wasEmpty = FBytes.empty();
  std::string got;
  if (FBytes.size() < kTransmitHeaderSize) {
    got = read(kTransmitHeaderSize - FBytes.size());
    FBytes += got;
  }
  if (!got.empty() && IsFrameEndByte(static_cast<std::uint8_t>(got.back()))) {
    // The card's echo of the open command comes before its first frame.
    if (wasEmpty && FBytes[0] == '\x01') FBytes.erase(0, 1);
    // The first byte must equal the count of bytes after it. Example: 5 bytes starting with 4 are
    // a ptColdfire frame.
    if (!FBytes.empty() && FBytes.size() == static_cast<std::uint8_t>(FBytes[0]) + std::size_t{1})
      return TVerdict::Coldfire;
    log(".CheckPeer: no valid Coldfire report");
    FBytes.clear();
    return TVerdict::Unknown;
  }
  if (FBytes.size() < kTransmitHeaderSize) return TVerdict::Unknown;
  auto magic = FindTransmitMagic(wire_bytes::AsBytes(FBytes));
  const std::size_t cutAt = TransmitResyncSkip(wire_bytes::AsBytes(FBytes), 0);
  if (!magic && cutAt < FBytes.size()) {
    // The read may have ended inside a magic: its rest decides the peer, not the cut.
    const std::size_t rest = kTransmitMagic.size() - (FBytes.size() - cutAt);
    const std::string more = read(rest);
    FBytes += more;
    if (more.size() < rest) return TVerdict::Unknown;
    magic = FindTransmitMagic(wire_bytes::AsBytes(FBytes));
  }
  // Bytes with no magic are judged ptColdfire.
  if (!magic) {
    if (FBytes[0] == '\x01') FBytes.erase(0, 1);
    return TVerdict::Coldfire;
  }
  // Everything before the magic is dropped, so TakeBytes starts at it.
  FBytes.erase(0, *magic);
  return TVerdict::ESP;
}

std::string TVQ_SerialPeerDetection::TakeBytes() {
  std::string bytes;
  bytes.swap(FBytes);
  return bytes;
}

}  // namespace vq
