// The monitor's views that need the channels' stored data rather than running sums: each
// clock's deviations by the N-cornered hat (the channels and the card's reference, as
// `vqtool stability --hat` separates them) and each channel's phase-noise spectrum (as
// `vqtool psd` works it out). Pure functions of a snapshot: they run off the state's lock.
#pragma once

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "monitor/view_store.hpp"
#include "stability/deviations.hpp"

namespace vqtool::monitor {

// Per method ("classic", "groslambert") and deviation, per clock (the channels in
// snapshot order, then the reference) its points; or a text saying why there are none.
nlohmann::json HatJson(const ViewStore::Snapshot& s, const std::vector<vq::analysis::Deviation>& deviations);
// Per channel the spectrum of its recent readings, log-binned: f, S_y, S_phi and L(f) at
// the channel's nominal frequency; or a text saying why there is none (as where the build
// has no FFT library).
nlohmann::json SpectraJson(const ViewStore::Snapshot& s, const std::map<int, double>& nominal);

}  // namespace vqtool::monitor
