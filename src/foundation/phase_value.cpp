#include "foundation/phase_value.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vq {

void TVQ_PhaseValue::Normalize() {
  // A fraction that no whole number can take up (NaN, infinity, beyond 2^62) would
  // make the conversion below undefined; it carries no usable phase.
  if (!std::isfinite(fraction) || std::fabs(fraction) >= 4.0e18) fraction = 0.0;
  const double f = fraction;
  const auto t = static_cast<std::int64_t>(std::trunc(f));
  const double rest = f - std::trunc(f);
  if (static_cast<double>(whole) + f < 0 && f > 0) {
    whole += t + 1;
    fraction = rest - 1;
  } else if (static_cast<double>(whole) + f < 0) {
    whole += t;
    fraction = rest;
  } else if (f < 0) {
    whole += t - 1;
    fraction = rest + 1;
  } else {
    whole += t;
    fraction = rest;
  }
}

std::string TVQ_PhaseValue::ToText(int decimals, char decimalSeparator) const {
  const int d = std::clamp(decimals, 7, 11);
  TVQ_PhaseValue v = *this;
  v.Normalize();
  // Round the fraction first: a fraction that rounds to a whole period must carry
  // into the whole number, or 5.99999999 would print as 5.0000000.
  const double scale = std::pow(10.0, d);
  double rounded = std::round(v.fraction * scale) / scale;
  if (rounded >= 1.0) {
    v.whole += 1;
    rounded -= 1.0;
  } else if (rounded <= -1.0) {
    v.whole -= 1;
    rounded += 1.0;
  }
  char frac[64];
  std::snprintf(frac, sizeof frac, "%1.*f", d, rounded);
  char whole[64];
  std::snprintf(whole, sizeof whole, "%*lld", 25 - d, static_cast<long long>(v.whole));
  std::string text = whole;
  const std::string fracText = frac;
  const auto dot = fracText.find('.');
  if (dot != std::string::npos) {
    text += decimalSeparator;
    text += fracText.substr(dot + 1);
  }
  if (v.whole == 0 && rounded < 0 && text.size() > static_cast<std::size_t>(23 - d)) text[static_cast<std::size_t>(23 - d)] = '-';
  if (text.size() > 26) text.resize(26);
  return text;
}

}  // namespace vq
