// What the network card's data thread learns and its reader has to tell: a data connection
// that dropped (told once, the port kept usable until then) and data lost to a restart of the
// card (told with the next read). Either thread may note; the reader takes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/vq_types.hpp"

namespace vq {

class TVQ_NetworkDropReport {
 public:
  void Drop(TVQ_Result code, const std::string& text);
  // A drop noted and not yet cleared by an open or a close, told or not.
  bool Pending() const { return FDropPending; }
  void Clear();
  // The drop to tell; false once it was taken.
  bool TakeDrop(TVQ_Result& code, std::string& text);

  void NoteDataLost(const std::string& text);
  bool TakeDataLost(std::string& text);

 private:
  std::atomic<bool> FDropPending{false};
  std::atomic<bool> FDropReported{false};
  std::mutex FLock;
  TVQ_Result FDropCode = VQ_No_Err;  // guarded by FLock
  std::string FDropText;             // guarded by FLock
  std::atomic<bool> FDataLostPending{false};
  std::string FDataLostText;  // guarded by FLock
};

}  // namespace vq
