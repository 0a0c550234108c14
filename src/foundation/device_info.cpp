/*
 * Holds what is known about each card, plus a mutex-guarded list keyed by serial number. Per-card
 * accessors take users 1–4 and channels 1–24; reads outside give an empty string or 0.0, and
 * writes outside are ignored. Adding a serial already listed merges: the stored entry only gets
 * fields that are still zero, empty or unknown. GetInfo hands out copies.
 */
#include "foundation/device_info.hpp"

#include "foundation/text_format.hpp"

namespace vq {

TVQ_DeviceInfo::TVQ_DeviceInfo(std::uint32_t serialNumber, TVQ_PeerType peerType, std::uint32_t hardFeature)
    : FHardFeature(hardFeature), FPeerType(peerType), FSerialNumber(serialNumber) {
  FConnectedUser.fill("unknown");
  FConnectedUserU2.fill("unknown");
}

std::string TVQ_DeviceInfo::ConnectedUser(int user) const {
  return user >= 1 && user <= 4 ? FConnectedUser[static_cast<std::size_t>(user - 1)] : std::string();
}
void TVQ_DeviceInfo::SetConnectedUser(int user, const std::string& name) {
  if (user >= 1 && user <= 4) FConnectedUser[static_cast<std::size_t>(user - 1)] = name;
}
std::string TVQ_DeviceInfo::ConnectedUserU2(int user) const {
  return user >= 1 && user <= 4 ? FConnectedUserU2[static_cast<std::size_t>(user - 1)] : std::string();
}
void TVQ_DeviceInfo::SetConnectedUserU2(int user, const std::string& text) {
  if (user >= 1 && user <= 4) FConnectedUserU2[static_cast<std::size_t>(user - 1)] = text;
}
double TVQ_DeviceInfo::NominalFreq(int channel) const {
  return channel >= 1 && channel <= 24 ? FNominalFreq[static_cast<std::size_t>(channel - 1)] : 0.0;
}
void TVQ_DeviceInfo::SetNominalFreq(int channel, double value) {
  if (channel >= 1 && channel <= 24) FNominalFreq[static_cast<std::size_t>(channel - 1)] = value;
}
std::string TVQ_DeviceInfo::NominalFreqText() const {
  std::string text;
  for (double f : FNominalFreq) text += ShortestFloat(f) + ";";
  return text;
}

// Taken by reference: the info is moved into the list only for a new serial, so on a merge or a
// refusal it stays with the caller's unique_ptr.
int TVQ_DeviceInfoList::AddLocked(std::unique_ptr<TVQ_DeviceInfo>& info) {
  // A null info or one without a known serial cannot be keyed.
  if (!info || info->FSerialNumber == TVQ_DeviceInfo::kUnknownSerial) return -1;
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    auto& e = *FItems[i];
    if (e.FSerialNumber != info->FSerialNumber) continue;
    // Connected users are not merged.
    if (e.FHardFeature == 0) e.FHardFeature = info->FHardFeature;
    if (e.FIPAddress.empty()) e.FIPAddress = info->FIPAddress;
    for (std::size_t c = 0; c < e.FNominalFreq.size(); ++c)
      if (e.FNominalFreq[c] == 0.0) e.FNominalFreq[c] = info->FNominalFreq[c];
    if (e.FPeerType == ptUnknown) e.FPeerType = info->FPeerType;
    // FIndex is refreshed to the entry's position whenever it is found.
    e.FIndex = static_cast<std::int32_t>(i);
    return static_cast<int>(i);
  }
  info->FIndex = static_cast<std::int32_t>(FItems.size());
  FItems.push_back(std::move(info));
  return static_cast<int>(FItems.size() - 1);
}

int TVQ_DeviceInfoList::AddInfo(std::unique_ptr<TVQ_DeviceInfo> info) {
  std::lock_guard<std::mutex> lock(FLock);
  return AddLocked(info);  // an info not taken over dies with the unique_ptr
}

int TVQ_DeviceInfoList::AddInfoCopy(const TVQ_DeviceInfo& info) {
  // Copied before locking, so the allocation does not hold the lock; the copy is discarded when
  // the serial is already listed.
  auto copy = std::make_unique<TVQ_DeviceInfo>(info);
  std::lock_guard<std::mutex> lock(FLock);
  return AddLocked(copy);
}

bool TVQ_DeviceInfoList::GetInfo(std::uint32_t serial, TVQ_DeviceInfo& out) {
  std::lock_guard<std::mutex> lock(FLock);
  for (std::size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i]->FSerialNumber == serial) {
      FItems[i]->FIndex = static_cast<std::int32_t>(i);
      out = *FItems[i];
      return true;
    }
  }
  return false;
}

int TVQ_DeviceInfoList::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FItems.size());
}

void TVQ_DeviceInfoList::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FItems.clear();
}

}  // namespace vq
