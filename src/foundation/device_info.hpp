// Identity of a card as learned from its version report, and the library's list
// of every card it has seen, keyed by serial number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/vq_types.hpp"

namespace vq {

class TVQ_DeviceInfo {
 public:
  TVQ_DeviceInfo(std::uint32_t serialNumber, TVQ_PeerType peerType, std::uint32_t hardFeature);

  static constexpr std::uint32_t kUnknownSerial = 0xFFFFFFFFu;

  std::string ConnectedUser(int user) const;
  void SetConnectedUser(int user, const std::string& name);
  std::string ConnectedUserU2(int user) const;
  void SetConnectedUserU2(int user, const std::string& text);
  double NominalFreq(int channel) const;
  void SetNominalFreq(int channel, double value);
  // All 24 values, each in shortest form followed by ";".
  std::string NominalFreqText() const;

  std::array<std::string, 4> FConnectedUser;
  std::array<std::string, 4> FConnectedUserU2;
  std::uint32_t FHardFeature = 0;
  std::int32_t FIndex = -1;
  std::string FIPAddress;
  std::array<double, 24> FNominalFreq{};
  TVQ_PeerType FPeerType = ptUnknown;
  std::uint32_t FSerialNumber = kUnknownSerial;
};

class TVQ_DeviceInfoList {
 public:
  // Adds or completes the entry for info's serial number; returns its index, -1 when
  // nothing could be added. With `free`, an info that was not taken over is destroyed.
  int AddInfo(std::unique_ptr<TVQ_DeviceInfo> info);
  // Variant for infos the caller keeps: the list stores a copy when the serial is new.
  int AddInfoCopy(const TVQ_DeviceInfo& info);
  // A copy of the entry for that serial number; false when there is none.
  bool GetInfo(std::uint32_t serial, TVQ_DeviceInfo& out);
  int Count() const;
  void Clear();

 private:
  int AddLocked(std::unique_ptr<TVQ_DeviceInfo>& info);
  mutable std::mutex FLock;  // guards FItems; infos are added from any source's open
  std::vector<std::unique_ptr<TVQ_DeviceInfo>> FItems;
};

}  // namespace vq
