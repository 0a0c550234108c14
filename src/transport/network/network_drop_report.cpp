/*
 * Records a dropped data connection and a data loss under one mutex, each armed by an atomic flag.
 * Drop arms a report that TakeDrop hands out at most once until Drop or Clear resets the reported
 * flag. NoteDataLost arms a text that TakeDataLost clears as it takes it.
 */
#include "transport/network/network_drop_report.hpp"

namespace vq {

void TVQ_NetworkDropReport::Drop(TVQ_Result code, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FDropCode = code;
    FDropText = text;
  }
  FDropReported = false;
  FDropPending = true;
}

void TVQ_NetworkDropReport::Clear() {
  FDropPending = false;
  FDropReported = false;
}

bool TVQ_NetworkDropReport::TakeDrop(TVQ_Result& code, std::string& text) {
  // The exchange lets just one caller through until the reported flag is reset.
  if (FDropReported.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(FLock);
  code = FDropCode;
  text = FDropText;
  return true;
}

void TVQ_NetworkDropReport::NoteDataLost(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FDataLostText = text;
  }
  FDataLostPending = true;
}

bool TVQ_NetworkDropReport::TakeDataLost(std::string& text) {
  if (!FDataLostPending.exchange(false)) return false;
  std::lock_guard<std::mutex> lock(FLock);
  text = FDataLostText;
  return true;
}

}  // namespace vq
