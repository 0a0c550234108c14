// Separating the clocks: the N-cornered hat.
//
// Measurements compare two clocks at a time: a pair (a, b) holds x_a - x_b (phase data)
// or y_a - y_b (frequency data), all pairs on one time grid. Either
//  - N - 1 channels against a common reference (any set of pairs that joins the N clocks
//    without a loop): every other pair is their difference, taken on the same samples; or
//  - pairs measured on their own (a loop among them); then each pair stands as measured,
//    with whatever noise its instrument added.
// Two estimators of each clock's variance at each averaging time:
//  - classic (Gray and Allan): the clock variances that fit the pair variances best in the
//    least-squares sense, sigma_ab^2 = sigma_a^2 + sigma_b^2 (for three clocks
//    sigma_a^2 = (sigma_ab^2 + sigma_ac^2 - sigma_bc^2) / 2);
//  - Groslambert covariance: the mean over pairs of other clocks j, k of the covariance of
//    (x_a - x_j) and (x_a - x_k), in which the noise of the two measurements, being
//    independent, cancels.
// Both are sums of the measurements' covariances in the estimator's sense (oadev, mdev,
// ...), each by polarisation, cov(m_a, m_b) = (var(m_a + m_b) - var(m_a) - var(m_b)) / 2,
// on the estimator's own code: M (M + 1) / 2 series at most for M measurements.
// Both are differences of variances and may come out negative where a clock is much
// quieter than the others: the variance is then reported negative, and the deviation as
// the negative root, flagged, never as zero.
//
// A NaN in any measurement is a break in all of them (no term reaches across it), so that
// every pair is estimated on the same terms: each difference of variances is then one of
// sums over the same samples.
//
// Intervals. Each clock's estimate is the mean of a quadratic form d' B d in the clocks'
// differences d (second differences of phase for the Allan family). With the clocks
// independent and of variances S (the estimates themselves, negative ones taken as zero),
// its mean is tr(B S) and its variance 2 tr(B S B S) / nu, where nu is the equivalent
// degrees of freedom of one plain variance on the same terms and noise (exact when the
// clocks share a noise type). The interval holds the clock variances v within one
// standard deviation of the estimate, that spread worked out with the clock's own
// variance at v (a score interval: sound where the estimate is a small difference of
// large variances, or negative); edf reports nu tr(BS)^2 / tr(BSBS). Where the interval
// lies wholly below zero, the pairs disagree with independent clocks at that tau.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis {

enum class HatMethod { kClassic, kGroslambert };

// The work grows with the cube of the clocks (the Groslambert covariance averages over
// every two other clocks): a card's 24 channels and their reference at most.
constexpr std::size_t kMaxHatClocks = 25;

struct ClockPair {
  std::size_t a = 0, b = 0;      // clock indices, 0 .. clocks - 1
  std::span<const double> data;  // x_a - x_b, or y_a - y_b
};

struct HatOptions {
  Deviation deviation = Deviation::kOadev;
  DataType type = DataType::kPhase;
  double tau0 = 1;
  FactorSpacing spacing = FactorSpacing::kOctave;
  std::vector<std::int64_t> factors;  // given factors; empty: by `spacing`
  HatMethod method = HatMethod::kClassic;
};

// One clock at one averaging time. dev, lower and upper are signed roots of the variance
// and its bounds (-sqrt(-v) below zero); edf, terms and alpha are those of the measurement
// whose degrees of freedom set the interval.
struct ClockPoint : DeviationPoint {
  double variance = 0;
  bool negative = false;
};

// Each clock's points, in clock order, all at the same factors. Throws
// std::invalid_argument for pairs that cannot separate the clocks (fewer than three
// clocks or more than kMaxHatClocks, a clock in no pair, a pair twice, series of different
// lengths, MTIE, which is no variance), naming the fault.
std::vector<std::vector<ClockPoint>> CorneredHat(std::size_t clocks, std::span<const ClockPair> pairs,
                                                 const HatOptions& options);

}  // namespace vq::analysis
