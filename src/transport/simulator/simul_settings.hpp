// Settings every simulator of the process shares: the FDI and WQD switches, the
// serial-number counter and the simulated FRAM image.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/calibration_fhr.hpp"

namespace vq {

inline constexpr std::size_t kSimulFramSize = 640;

struct TSimulGlobals {
  std::atomic<bool> fdiSwitch{false};
  std::atomic<bool> wqdSwitch{false};
  std::atomic<std::int32_t> nextSerial{1};

  // Copies bytes into the image from offset; false when they do not fit.
  bool WriteFram(std::size_t offset, const std::string& bytes);
  std::string ReadFram(std::size_t offset, std::size_t length) const;

 private:
  mutable std::mutex framLock;  // guards fram
  std::array<std::uint8_t, kSimulFramSize> fram{};
};

TSimulGlobals& SimulGlobals();
// At library unload, after every source is closed.
void FreeSimulGlobals();

// The byte form of FHR settings (blocks 1..4 at image offsets 128, 256, 384, 512).
void StoreSimulatorFHR(const TFHRSettings& settings);

}  // namespace vq
