// A device for the report-device fuzzers: the fuzzer feeds its receive buffer, writes go
// nowhere, and time moves only when the input says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/base_device.hpp"
#include "device/device_clock.hpp"

namespace vq::fuzz {

class TStepClock : public TVQ_Clock {
 public:
  std::uint32_t NowMs() const override { return now; }
  std::uint32_t now = 1000;
};

class TFuzzDevice : public TVQ_BaseDevice {
 public:
  TFuzzDevice(TVQ_DeviceType type, TVQ_PeerType peer, const TVQ_Clock* clock, bool ownCommandList)
      : TVQ_BaseDevice(-1, 0, type, nullptr, true, clock) {
    FPeerType = peer;
    FHasCommandList = ownCommandList;
    FPortIsOpened = true;
  }
  void CheckDeviceClosed() override {}
  void ClosePort() override { FPortIsOpened = false; }
  bool OpenPort(std::string&) override { return FPortIsOpened = true; }
  bool DeviceWrite(const std::string& Data) override {
    ++writes;
    SetLastCommand(Data);
    return true;
  }
  void Feed(std::string_view bytes) { ReceiveBuffer().WriteAnsiString(bytes); }

  std::size_t writes = 0;
};

}  // namespace vq::fuzz
