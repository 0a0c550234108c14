// Family J: simulator settings.
#include <atomic>

#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"
#include "transport/simulator/simul_settings.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

// Writes switches held in the simulator globals, not in a source, so no index is involved. Only
// the low byte of each argument counts: 256 casts to 0 and turns the switch off.
VQ_API void Multi_ConfigSimulator(int32_t fdi, int32_t wqd) {
  SimulGlobals().fdiSwitch = static_cast<std::uint8_t>(fdi) != 0;
  SimulGlobals().wqdSwitch = static_cast<std::uint8_t>(wqd) != 0;
}

VQ_API int32_t Multi_ConfigSimulatorChannel(int32_t index, int32_t channel, double base, double stddev) {
  return WithSource("Multi_ConfigSimulatorChannel", index, int32_t{15}, BadIndexCode(),
                    [&](LibraryState&, TSourceItem& s) { return ExportCode(s.ConfigSimulatorChannel(channel, base, stddev)); });
}

// Copies the caller's plain record into the library's FHR table entry by entry, with the count
// taken from TFHRSettings. Any non-zero flag counts as set.
VQ_API void Multi_SimulatorFHR(VQ_FHRSettings settings) {
  TFHRSettings fhr{};
  for (std::size_t i = 0; i < fhr.size(); ++i) {
    fhr[i].FValue1 = settings.entries[i].first;
    fhr[i].FValue2 = settings.entries[i].second;
    fhr[i].FFlag = settings.entries[i].flag != 0;
  }
  StoreSimulatorFHR(fhr);
}

}  // extern "C"
