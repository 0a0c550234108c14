/* Frequency-stability analysis of the V+Q cards' data: a small C interface of its own,
 * beside VQ_Library_64, for Python's ctypes and other languages.
 *
 * Deviation names: "adev", "oadev", "mdev", "tdev", "hdev", "ohdev", "totdev", "mtotdev",
 * "ttotdev", "htotdev", "theo1", "mtie", "tierms", "pdev" (VQS_DeviationNames lists them).
 * Data types: VQS_PHASE (time error in seconds) or VQS_FREQUENCY (fractional frequency).
 * A NaN in the data is a gap: VQS_Analyse takes it as a missing reading (only the terms
 * using it are dropped) or as a break (no term reaches across it), as asked;
 * VQS_Deviation always as a break.
 * Functions that fail return a negative number or NULL; VQS_LastError() then tells why
 * (the text belongs to the calling thread and lives until its next call). */
#ifndef VQ_STABILITY_H
#define VQ_STABILITY_H

#include <stdint.h>

#ifndef VQS_API
#define VQS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { VQS_PHASE = 0, VQS_FREQUENCY = 1 };
enum { VQS_OCTAVE = 0, VQS_DECADE = 1, VQS_ALL = 2, VQS_GIVEN = 3 };
enum { VQS_GAP_MISSING = 0, VQS_GAP_BREAK = 1 };
enum { VQS_KEEP_DRIFT = 0, VQS_REMOVE_DRIFT = 1 };
/* Set in VQS_Point.flags when no sound confidence interval exists for the estimator and
 * noise at that point: lower, upper and edf are then NaN. The other flags say where the
 * noise behind the interval came from: too few averages at that tau to tell it, so that
 * of the nearest tau with enough (NEAREST); no tau with enough, white FM taken (ASSUMED);
 * fixed by the caller (GIVEN). None of them: identified at that tau. */
enum { VQS_NO_INTERVAL = 1, VQS_NOISE_NEAREST = 2, VQS_NOISE_ASSUMED = 4, VQS_NOISE_GIVEN = 8 };
/* Drift models for VQS_Options.detrend, fitted to the fractional frequency y(t), t in s
 * from the first reading: y = a + b t; y = a ln(b t + 1) + c; y = a + b sqrt(t + c). */
enum { VQS_DRIFT_LINEAR = 2, VQS_DRIFT_LOG = 3, VQS_DRIFT_DIFFUSION = 4 };
/* How the first of two columns of a column file counts time. */
enum { VQS_TAGS_AUTO = 0, VQS_TAGS_MJD = 1, VQS_TAGS_SECONDS = 2 };

typedef struct VQS_Point {
  double tau;    /* averaging time, seconds */
  double dev;    /* the deviation */
  double lower;  /* 68.3 % confidence interval */
  double upper;
  double edf;    /* equivalent degrees of freedom of that interval */
  int64_t factor;
  int64_t terms;
  int32_t alpha; /* power-law noise exponent identified at this factor (2 white PM ... -2 random walk FM) */
  int32_t flags; /* VQS_NO_INTERVAL */
} VQS_Point;

typedef struct VQS_Trend {
  double offset; /* fractional frequency at the middle of the record */
  double drift;  /* fractional frequency per second */
} VQS_Trend;

typedef struct VQS_Options {
  int32_t gaps;        /* VQS_GAP_MISSING or VQS_GAP_BREAK */
  int32_t detrend;     /* VQS_KEEP_DRIFT, VQS_REMOVE_DRIFT (offset and linear drift as VQS_Analyse
                        * removes them), or a VQS_DRIFT_ model fitted and taken out */
  double confidence;   /* two-sided level of the intervals in (0, 1); 0 for 68.3 % */
  int32_t noise_given; /* 1: noise_alpha (2 white PM ... -2 random walk FM) fixes the noise */
  int32_t noise_alpha;
} VQS_Options;

typedef struct VQS_DriftFit {
  int32_t model;   /* the VQS_DRIFT_ model */
  int32_t ok;      /* 0: too few readings for the model; a .. residual are NaN */
  double a, b, c;  /* the model's coefficients (c 0 for the linear one) */
  double residual; /* rms of the fractional frequency about the fit */
} VQS_DriftFit;

/* Computes one deviation of count values at basic interval tau0 > 0, at the factors of the
 * spacing (VQS_GIVEN: the factor_count factors given). Writes at most capacity points to
 * out and returns the number of points the result has (call again with a larger buffer
 * when it is bigger than capacity); negative on error. */
VQS_API int64_t VQS_Deviation(const char* deviation, const double* data, int64_t count, double tau0,
                              int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                              VQS_Point* out, int64_t capacity);

/* As VQS_Deviation, with the gap rule (VQS_GAP_MISSING or VQS_GAP_BREAK), optional removal
 * of the fitted frequency offset and linear drift (VQS_REMOVE_DRIFT), and the fitted
 * trend of the data as given written to *trend (when not NULL). */
VQS_API int64_t VQS_Analyse(const char* deviation, const double* data, int64_t count, double tau0,
                            int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                            int32_t gaps, int32_t detrend, VQS_Trend* trend, VQS_Point* out, int64_t capacity);

/* As VQS_Analyse with the choices in *options (NULL: as VQS_Deviation); with a VQS_DRIFT_
 * model, its fit is written to *drift (when not NULL). */
VQS_API int64_t VQS_AnalyseWith(const char* deviation, const double* data, int64_t count, double tau0,
                                int32_t data_type, int32_t spacing, const int64_t* factors, int64_t factor_count,
                                const VQS_Options* options, VQS_Trend* trend, VQS_DriftFit* drift, VQS_Point* out,
                                int64_t capacity);

/* Fits the VQS_DRIFT_ model to count values at tau0 (NaN: gaps) and writes it to *fit,
 * without computing any deviation. 0, or negative on error. */
VQS_API int32_t VQS_FitDrift(const double* data, int64_t count, double tau0, int32_t data_type, int32_t model,
                             VQS_DriftFit* fit);

/* The deviations' names, separated by commas. */
VQS_API const char* VQS_DeviationNames(void);

/* The usual name of the noise with exponent alpha ("White FM", ...); "" for none. */
VQS_API const char* VQS_NoiseName(int32_t alpha);

/* The calling thread's text of the last failure; "" when there was none. */
VQS_API const char* VQS_LastError(void);

/* Report lines of one channel to x(t) or y(t). channel is 1-based; nominal_hz 0 estimates
 * the nominal frequency from the data; use_stamps 0 counts time at the measurement
 * interval instead of reading the time-stamp lines. NULL on error. */
typedef struct VQS_Series VQS_Series;
VQS_API VQS_Series* VQS_SeriesCreate(int32_t channel, double nominal_hz, int32_t use_stamps);
/* One report line (a NUL-terminated text). */
VQS_API void VQS_SeriesFeed(VQS_Series* series, const char* line);
/* Every line of a report-line file; 0, or negative when it cannot be read. */
VQS_API int32_t VQS_SeriesFeedFile(VQS_Series* series, const char* path);
/* Ends the input and returns the number of points, gap markers (NaN) included. */
VQS_API int64_t VQS_SeriesFinish(VQS_Series* series);
/* After finishing: interval in s, nominal frequency in Hz, whether it was estimated, and
 * the data type of the values. 0, or negative before VQS_SeriesFinish. */
VQS_API int32_t VQS_SeriesInfo(const VQS_Series* series, double* tau0, double* nominal_hz,
                               int32_t* nominal_estimated, int32_t* data_type);
/* Copies up to capacity points (time in s, value) and returns the number copied. */
VQS_API int64_t VQS_SeriesCopy(const VQS_Series* series, double* time, double* values, int64_t capacity);
/* Gaps ("gap at T s: reason") and notes, one a line; valid until the series is freed. */
VQS_API const char* VQS_SeriesNotes(const VQS_Series* series);
VQS_API void VQS_SeriesFree(VQS_Series* series);
/* A finished series from a plain column file: one value a line, a time tag and a value, or
 * MJD, seconds and a value (as vqtool export writes); '#' or '%' begin comments. tau0 0
 * takes it from the time tags; tags is a VQS_TAGS_ value. NULL when the file cannot be
 * read; VQS_LastError() names the line. */
VQS_API VQS_Series* VQS_SeriesReadColumns(const char* path, int32_t data_type, double tau0, int32_t tags);
/* The MJD at the series' first time, NaN where the source does not tell it. */
VQS_API double VQS_SeriesStartMjd(const VQS_Series* series);

/* Separating the clocks (the N-cornered hat). pair_count measurements between clocks
 * 0 .. clocks-1: pair_clocks holds a, b for each (x_a - x_b, or y_a - y_b), data[i] its
 * count values, all on one time grid (a NaN in one is a break in all). N-1 pairs joining N
 * clocks without a loop are channels against a common reference; with loops the pairs
 * stand as measured. method VQS_HAT_CLASSIC (least squares on the pair variances) or
 * VQS_HAT_GROSLAMBERT (mean covariance of the clock's pairs). Writes clock c's points to
 * out[c * capacity ...] and returns the number of points per clock (call again with more
 * room when it is bigger than capacity); negative on error. A clock whose variance came
 * out negative has VQS_NEGATIVE_VARIANCE in its flags and dev = -sqrt(-variance); lower
 * and upper are signed roots of the variance's bounds in the same way. */
enum { VQS_HAT_CLASSIC = 0, VQS_HAT_GROSLAMBERT = 1 };
enum { VQS_NEGATIVE_VARIANCE = 2 };
VQS_API int64_t VQS_CorneredHat(const char* deviation, int32_t clocks, int32_t pair_count, const int32_t* pair_clocks,
                                const double* const* data, int64_t count, double tau0, int32_t data_type,
                                int32_t spacing, const int64_t* factors, int64_t factor_count, int32_t method,
                                VQS_Point* out, int64_t capacity);

/* Phase noise: Welch spectra (Hann window, segments overlapping by half, avoiding gaps).
 * segment 0 lets the library choose; VQS_SpectrumSegment says what it takes, and the
 * spectrum then has segment / 2 bins. VQS_Spectrum writes at most capacity bins of
 * frequency (Hz), S_x (s^2/Hz) and S_y (1/Hz, one-sided), and returns the number of bins;
 * negative on error. */
typedef struct VQS_SpectrumInfo {
  int64_t segment;  /* points per segment */
  int64_t segments; /* segments averaged */
  int64_t used;     /* readings in at least one segment */
  int64_t skipped;  /* readings in none (stretches between gaps too short) */
} VQS_SpectrumInfo;
VQS_API int64_t VQS_SpectrumSegment(const double* data, int64_t count, int64_t segment);
VQS_API int64_t VQS_Spectrum(const double* data, int64_t count, double tau0, int32_t data_type, int64_t segment,
                             double* f, double* sx, double* sy, int64_t capacity, VQS_SpectrumInfo* info);

/* A power law S_y = h f^alpha fitted per decade of frequency. */
typedef struct VQS_PowerLawBand {
  double f_low, f_high; /* the band's bins, Hz */
  double slope;         /* fitted slope of log S_y over log f */
  double h;             /* h_alpha */
  int32_t alpha;        /* the slope rounded to a noise, -4 .. 2 */
  int32_t bins;
} VQS_PowerLawBand;
/* Writes at most capacity bands, lowest frequency first; returns their number. */
VQS_API int64_t VQS_PowerLawFit(const double* f, const double* sy, int64_t count, VQS_PowerLawBand* out,
                                int64_t capacity);
/* The Allan variance at tau of S_y = h f^alpha sampled every tau0 (alpha -2 .. 2; NaN else). */
VQS_API double VQS_AllanVarianceFromPowerLaw(int32_t alpha, double h, double tau, double tau0);

#ifdef __cplusplus
}
#endif

#endif /* VQ_STABILITY_H */
