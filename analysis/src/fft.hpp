// Power spectra of real blocks, through the system's FFT library where the build has one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vq::analysis::detail {

// false where the build has no FFT library (the Windows cross build): RealPower then throws.
bool HaveFft();

// Transforms of real blocks of one length n (even). Not shared between threads.
class RealPower {
 public:
  explicit RealPower(std::size_t n);
  ~RealPower();
  RealPower(const RealPower&) = delete;
  RealPower& operator=(const RealPower&) = delete;
  // The block to fill before Add(): n values.
  std::span<double> Input();
  // Adds |X_k|^2, k = 0 .. n/2, of the block's discrete Fourier transform to power.
  void Add(std::span<double> power);

 private:
  struct Plan;
  std::unique_ptr<Plan> plan_;
};

}  // namespace vq::analysis::detail
