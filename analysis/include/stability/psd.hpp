// Phase noise: power spectral densities of phase or frequency data, their power-law fit,
// and the power-law link to the Allan variance.
//
// Welch's method: periodograms of segments overlapping by half, each with its mean (phase
// data: its straight line, the frequency offset) taken out and a Hann window on, averaged.
// One-sided densities at f = k / (L tau0), k = 1 .. L/2 (the mean, at 0, is left out).
// S_x (s^2/Hz) and S_y (1/Hz) are one spectrum, S_y = (2 pi f)^2 S_x, the relation of
// the power-law model h_alpha f^alpha and of its Allan variances (the difference of
// sampled phase over tau0 has (2 sin(pi f tau0) / tau0)^2 instead, the same well below
// the Nyquist frequency).
//
// Gaps: segments avoid them. Each gap-free stretch of at least one segment's length gets
// its own segments from its start; shorter stretches are left out and counted. Without
// a segment length the longest that still gives several segments is taken (see Welch()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "stability/deviations.hpp"

namespace vq::analysis {

struct Spectrum {
  std::vector<double> f;   // Hz
  std::vector<double> sx;  // phase (time error) density, s^2/Hz
  std::vector<double> sy;  // fractional-frequency density, 1/Hz
  std::size_t segment = 0;   // points per segment
  std::size_t segments = 0;  // segments averaged
  std::size_t used = 0;      // points in at least one segment
  std::size_t skipped = 0;   // readings in no segment (stretches between gaps too short, their ends)
};

// The densities of `data` at interval tau0. segment 0 chooses the power of two nearest
// an eighth of the longest gap-free stretch (about 15 segments on data without gaps), at
// least 16; a given segment must be even and at least 4. Throws std::invalid_argument when
// no stretch holds one segment.
// The segment length Welch() takes for `segment` on these data (0: its choice); throws
// as Welch() does.
std::size_t SegmentLength(std::span<const double> data, std::size_t segment);

// False where the build has no FFT library (the Windows build): Welch then throws.
bool SpectraAvailable();
Spectrum Welch(std::span<const double> data, double tau0, DataType type, std::size_t segment = 0);

// A power law S_y = h f^alpha fitted in one frequency band.
struct PowerLawBand {
  double fLow = 0, fHigh = 0;  // the band's bins' bounds, Hz
  double slope = 0;            // least-squares slope of log S_y against log f
  int alpha = 0;               // the slope rounded to the nearest noise, -2 (random walk FM) .. 2 (white PM)
  double h = 0;                // mean of S_y / f^alpha over the band
  std::size_t bins = 0;
};

// One band per decade of frequency, counted down from a quarter of the highest frequency
// (above, aliasing bends red noises up), the lowest one taken only with at least four
// bins. f is the Welch grid, k / (L tau0): its first three bins, which the trend taken
// out of each segment pulls down, stay out too.
std::vector<PowerLawBand> FitPowerLaw(std::span<const double> f, std::span<const double> sy);

// The Allan variance at tau of the noise S_y = h f^alpha sampled every tau0 (bandwidth
// f_h = 1 / (2 tau0)), alpha -2 .. 2; and its inverse. NaN for another alpha.
double AllanVarianceFromPowerLaw(int alpha, double h, double tau, double tau0);
double PowerLawFromAllanVariance(int alpha, double avar, double tau, double tau0);

}  // namespace vq::analysis
