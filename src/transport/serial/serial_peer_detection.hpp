// Which firmware answers on a serial line, told from its first bytes: a ptColdfire card
// sends escaped frames that end in a frame-end byte, a ptESP card transmit reports that
// start with a magic.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace vq {

class TVQ_SerialPeerDetection {
 public:
  enum class TVerdict { Unknown, Coldfire, ESP };
  // Up to count bytes from the line; empty when nothing came.
  using TRead = std::function<std::string(std::size_t count)>;
  using TLog = std::function<void(const std::string& text)>;

  // One attempt; Unknown while the bytes do not tell yet.
  TVerdict Check(const TRead& read, const TLog& log);
  // The bytes read so far that belong to the stream: for ptESP from the magic on.
  std::string TakeBytes();
  void Reset() { FBytes.clear(); }

 private:
  std::string FBytes;  // the caller's thread only: detection runs in its reads
};

}  // namespace vq
