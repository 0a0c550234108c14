// The bulk loops once more, for processors with AVX2 and FMA: four numbers to a vector
// instead of two.
#include "kernel_loops.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#ifdef VQ_ANALYSIS_AVX2

// Only this file's own functions take the wider instructions: every header above, and
// so every function shared with the rest of the program, is built for the baseline.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace vq::analysis::detail::avx2 {
#include "kernel_loops.inc"
}  // namespace vq::analysis::detail::avx2
#pragma GCC pop_options

namespace vq::analysis::detail {

const Loops* Avx2Loops() {
  static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return usable ? &avx2::kLoops : nullptr;
}

}  // namespace vq::analysis::detail

#else

namespace vq::analysis::detail {

const Loops* Avx2Loops() { return nullptr; }

}  // namespace vq::analysis::detail

#endif
