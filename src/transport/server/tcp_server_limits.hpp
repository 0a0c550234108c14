// The bounds of the data server that hold against peers, read by each of its parts.
#pragma once

#include <cstddef>

namespace vq {

// The defaults serve any real client with room to spare. Bytes queued are counted with what
// holding a line costs beyond its text. Set while the server is stopped only: its threads read
// them without a lock while it runs.
struct TTcpServerLimits {
  // A request connection that has not completed its next request line within this is closed.
  int RequestLineMs = 10000;
  // With every request slot taken, a newcomer takes the slot of the connection that has waited
  // longest for its line, once that wait is this long: idle peers cannot lock others out.
  // Peers that keep asking cannot either: the host holding the most slots then yields one.
  int RequestIdleEvictMs = 1000;
  // A data connection over this is dropped; a host's or the server's connections over theirs
  // lose the one with the most queued.
  std::size_t ClientQueueBytes = 8u * 1024 * 1024;
  std::size_t HostQueueBytes = 32u * 1024 * 1024;
  std::size_t ServerQueueBytes = 128u * 1024 * 1024;
  // An archive transfer goes at its reader's pace (the receiver takes records as its
  // application makes room): a reader is given up only when it has taken nothing this long.
  int ArchiveStallMs = 60000;
};

}  // namespace vq
