// RealPower where the build has no FFT library: the spectrum says it is not there.
#include <stdexcept>

#include "fft.hpp"

namespace vq::analysis::detail {

struct RealPower::Plan {};

bool HaveFft() { return false; }

RealPower::RealPower(std::size_t) {
  throw std::runtime_error("this build has no FFT library (FFTW3): spectra are not available");
}
RealPower::~RealPower() = default;
std::span<double> RealPower::Input() { return {}; }
void RealPower::Add(std::span<double>) {}

}  // namespace vq::analysis::detail
