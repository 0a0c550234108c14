// Report payload to report line for 24-channel measurement reports (phase and frequency,
// both peer types), against the bare cost of formatting the same 24 numbers with their
// decimals by snprintf into a buffer. At the end each conversion is printed as a multiple
// of its snprintf baseline.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_ratios.hpp"
#include "reports/fixed_text.hpp"
#include "reports/report_converter.hpp"

namespace {

constexpr int kChannels = 24;

std::vector<std::uint8_t> ColdfireValue(int d, std::uint64_t m) {
  const auto top = static_cast<std::uint8_t>((m >> 48) & 0x0F);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(d == 16 ? top : (d << 4) | top)};
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(m >> shift));
  return out;
}

void AppendLE64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Phases around a million periods and frequencies around 10 MHz with varied exponents, so
// that the decimals vary from 7 to 16 as in service.
std::vector<std::uint8_t> ColdfirePayload(std::uint16_t header) {
  std::vector<std::uint8_t> p{static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
  for (int i = 0; i < kChannels; ++i) {
    // Phases of a few million periods fit exponent indexes from 5 on, 10 MHz from 10 on.
    const int d = header < 0x2000 ? 5 + i % 12 : 10 + i % 6;
    const double x = header < 0x2000 ? 1000003.123456789 * (i + 1) / 7 : 10000000.0 + 0.0123456 * i;
    const double scale = header < 0x2000 ? 1 : 10;  // frequencies are divided by the averaging divisor
    const auto m = static_cast<std::uint64_t>(std::ldexp(x * scale, 35 - d)) & ((std::uint64_t{1} << 52) - 1);
    const auto v = ColdfireValue(d, m);
    p.insert(p.end(), v.begin(), v.end());
  }
  return p;
}

std::vector<std::uint8_t> ESPPayload(std::uint16_t header) {
  std::vector<std::uint8_t> p{static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
  for (int i = 0; i < kChannels; ++i) {
    const double x = header < 0x2000 ? 1000003.123456789 * (i + 1) / 7 : 10000000000.0 + 12.3456 * i;
    auto bits = std::bit_cast<std::uint64_t>(x);
    if (header < 0x2000) bits = (bits & ~(std::uint64_t{0xF} << 58)) | std::uint64_t(i % 15) << 58;
    AppendLE64(p, bits);
  }
  return p;
}

struct Report {
  vq::TVQ_PeerType peer;
  std::vector<std::uint8_t> payload;
  std::vector<double> values;  // the decoded numbers, for the baselines
  std::vector<int> decimals;
};

Report MakeReport(vq::TVQ_PeerType peer, std::uint16_t header) {
  Report r{peer, peer == vq::ptESP ? ESPPayload(header) : ColdfirePayload(header), {}, {}};
  vq::TVQ_ValueDecoder decoder;
  vq::TDecodedValues values{};
  const std::span<const std::uint8_t> data(r.payload.data() + 2, r.payload.size() - 2);
  const int n = peer == vq::ptESP ? decoder.DecodeESP(header, data, values) : decoder.DecodeColdfire(header, data, values);
  for (int i = 0; i < n; ++i) {
    const auto& v = values[static_cast<std::size_t>(i)];
    r.values.push_back(v.IsPhase ? v.Phase.Value() : v.Value);
    r.decimals.push_back(v.Decimals);
  }
  return r;
}

const std::map<std::string, Report>& Reports() {
  static const std::map<std::string, Report> reports = {
      {"ColdfirePhase", MakeReport(vq::ptColdfire, 0x0300)},
      {"ColdfireFrequency", MakeReport(vq::ptColdfire, 0x2300)},
      {"ESPPhase", MakeReport(vq::ptESP, 0x0300)},
      {"ESPFrequency", MakeReport(vq::ptESP, 0x2300)},
  };
  return reports;
}

void Convert(benchmark::State& state, const std::string& name) {
  const Report& r = Reports().at(name);
  vq::TVQ_ReportConverter converter;
  converter.SetPeerType(r.peer);
  converter.SetDecimalSeparator(',');
  std::string line;
  for (auto _ : state) {
    converter.ProcessBinReport(r.payload, line);
    benchmark::DoNotOptimize(line.data());
    benchmark::ClobberMemory();
  }
  state.counters["line"] = static_cast<double>(line.size());
}

// The bare formatting of the same numbers: snprintf("%.*f") of each into one buffer.
void Snprintf(benchmark::State& state, const std::string& name) {
  const Report& r = Reports().at(name);
  char buffer[kChannels * 64];
  for (auto _ : state) {
    char* p = buffer;
    for (std::size_t i = 0; i < r.values.size(); ++i)
      p += std::snprintf(p, 64, "%.*f", r.decimals[i], r.values[i]);
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}

// The same with the library's exact formatter, for comparison.
void FixedText(benchmark::State& state, const std::string& name) {
  const Report& r = Reports().at(name);
  char buffer[kChannels * vq::fixed_text::kCapacity];
  for (auto _ : state) {
    char* p = buffer;
    for (std::size_t i = 0; i < r.values.size(); ++i) p += vq::fixed_text::FormatDouble(p, r.values[i], r.decimals[i], '.');
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
}

const char* const kNames[] = {"ColdfirePhase", "ColdfireFrequency", "ESPPhase", "ESPFrequency"};

std::vector<vqbench::Ratio> Ratios() {
  using vqbench::Quantity;
  std::vector<vqbench::Ratio> ratios;
  for (const char* name : kNames) {
    const std::string n(name);
    ratios.push_back({n + " payload->line / snprintf of the 24 numbers", Quantity::Real("Convert/" + n),
                      Quantity::Real("Snprintf/" + n)});
    ratios.push_back({n + " fixed formatter alone / snprintf", Quantity::Real("FixedText/" + n),
                      Quantity::Real("Snprintf/" + n)});
  }
  return ratios;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : kNames) {
    benchmark::RegisterBenchmark((std::string("Convert/") + name).c_str(), Convert, std::string(name));
    benchmark::RegisterBenchmark((std::string("Snprintf/") + name).c_str(), Snprintf, std::string(name));
    benchmark::RegisterBenchmark((std::string("FixedText/") + name).c_str(), FixedText, std::string(name));
  }
  return vqbench::RunWithRatios(argc, argv, Ratios());
}
