// Family J: simulator settings.
#include <atomic>

#include "VQ_Library_64.h"
#include "interface/export_frame.hpp"

using namespace vq;
using namespace vq::iface;

extern "C" {

VQ_API void Multi_ConfigSimulator(int32_t fdi, int32_t wqd) {
  (void)fdi;
  (void)wqd;
}

VQ_API int32_t Multi_ConfigSimulatorChannel(int32_t index, int32_t channel, double base, double stddev) {
  return WithSource("Multi_ConfigSimulatorChannel", index, int32_t{15}, BadIndexCode(),
                    [&](LibraryState&, TSourceItem& s) { return ExportCode(s.ConfigSimulatorChannel(channel, base, stddev)); });
}

VQ_API void Multi_SimulatorFHR(VQ_FHRSettings settings) { (void)settings; }

}  // extern "C"
