#include "transport/simulator/simul_settings.hpp"

#include <algorithm>
#include <cstring>

namespace vq {

bool TSimulGlobals::WriteFram(std::size_t offset, const std::string& bytes) {
  if (offset > kSimulFramSize || bytes.size() > kSimulFramSize - offset) return false;
  std::lock_guard<std::mutex> lock(framLock);
  std::memcpy(fram.data() + offset, bytes.data(), bytes.size());
  return true;
}

std::string TSimulGlobals::ReadFram(std::size_t offset, std::size_t length) const {
  std::lock_guard<std::mutex> lock(framLock);
  if (offset >= kSimulFramSize) return std::string(length, '\0');
  const std::size_t n = std::min(length, kSimulFramSize - offset);
  std::string out(reinterpret_cast<const char*>(fram.data()) + offset, n);
  out.resize(length, '\0');
  return out;
}

namespace {
// Created on first use; freed at unload, after every source (and so every simulator
// thread) is gone. A static object could be destroyed while a thread still used it.
std::atomic<TSimulGlobals*> gGlobals{nullptr};
std::mutex gGlobalsCreation;  // guards the creation of gGlobals
}  // namespace

TSimulGlobals& SimulGlobals() {
  if (TSimulGlobals* g = gGlobals.load()) return *g;
  std::lock_guard<std::mutex> lock(gGlobalsCreation);
  if (gGlobals.load() == nullptr) gGlobals.store(new TSimulGlobals());
  return *gGlobals.load();
}

void FreeSimulGlobals() { delete gGlobals.exchange(nullptr); }

void StoreSimulatorFHR(const TFHRSettings& settings) {
  for (int slice = 1; slice <= kFHRSlices; ++slice) {
    const auto block = FHRSliceBlock(settings, slice);
    SimulGlobals().WriteFram(static_cast<std::size_t>(128 * slice),
                             std::string(reinterpret_cast<const char*>(block.data()), block.size()));
  }
}

}  // namespace vq
