// The loops that carry the bulk of the work, in one build per processor kind; the
// analysis takes the fastest the processor runs.
#pragma once

#include <cstddef>

#include "kernels.hpp"

// Only g++ on 64-bit x86 outside Windows builds the AVX2 loops: clang does not take the
// pragma that builds them, and MinGW does not keep the stack aligned for their spills.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define VQ_ANALYSIS_AVX2 1
#endif

namespace vq::analysis::detail {

// The integration's loop takes the readings in blocks of this many from its start: a run
// over a whole number of blocks gives the same phase as a longer run over those readings.
constexpr std::size_t kIntegrateBlock = 1024;

struct Loops {
  // Squared differences of order 2 or 3 at factor m, a term every `stride` points, for
  // the terms [first, last); `skip` drops the terms with a missing reading.
  Sums (*differences)(int order, bool skip, const double* x, std::size_t m, std::size_t stride, std::size_t first,
                      std::size_t last);
  // The modified deviations' squared running sums on a piece of n points without gaps,
  // with the squared third differences and, if `allan`, the squared second ones.
  Sums (*modified)(const double* x, std::size_t n, std::size_t m, std::size_t first, std::size_t last, bool allan);
  // The total deviation's squared reflected differences.
  Sums (*total)(const double* x, std::size_t n, std::size_t m, std::size_t first, std::size_t last, bool skip);
  // Squared time errors over m samples with a frequency offset (phase per sample) put back.
  Sums (*tie)(const double* x, std::size_t m, std::size_t first, std::size_t last, double slope);
  // Phase from n readings of frequency without gaps: x[i + 1] = x[i] + (y[i] - mean) tau0
  // from x[0] = start, which is not written.
  void (*integrate)(const double* y, std::size_t n, double mean, double tau0, double start, double* x);
  // Sum of the finite values less `pivot`, and their count.
  void (*finiteSum)(const double* y, std::size_t n, double pivot, double& sum, double& count);
  // Sum of the values less `pivot` (NaN where one is missing), the count of those there,
  // and the sums of the phase integrated from them that its least-squares quadratic needs
  // (IntegratedSums), all added; the readings are [first, first + count) of n.
  void (*readingSums)(const double* y, std::size_t first, std::size_t count, std::size_t n, double pivot,
                      double& sum, double& present, double& p0, double& p1, double& p2);
  // Squared first and second differences of consecutive values (from the third on), added.
  void (*blockSquares)(const double* v, std::size_t len, double& first, double& second);
};

const Loops& BaselineLoops();
// Null where the AVX2 loops are not built or the processor lacks AVX2 or FMA.
const Loops* Avx2Loops();
// The fastest of the above, chosen once.
const Loops& FastestLoops();

}  // namespace vq::analysis::detail
