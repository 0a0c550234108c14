// Throughput of the receive ring buffer as the transports and the report framing use it:
// write a chunk, peek it, confirm it. The baselines move the same bytes with plain memcpy,
// once (into storage) and twice (into storage and out again, as the ring does).
// At the end the ring's time per chunk is printed as a multiple of both baselines.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/circular_buffer.hpp"
#include "platform/event.hpp"

namespace {

constexpr std::uint32_t kRingSize = 1u << 20;  // the receive buffer of a device

std::vector<std::uint8_t> Chunk(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31);
  return v;
}

void RingWritePeekConfirm(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  vq::platform::Event ev;
  vq::TCircularBuffer ring(-1, &ev, kRingSize, true);
  const auto in = Chunk(n);
  std::vector<std::uint8_t> out(n);
  // Start off the storage's beginning so that the copies wrap now and then, as in service.
  ring.Write(std::span(in.data(), 100));
  ring.ConfirmPeekedData(100);
  for (auto _ : state) {
    ring.Write(in);
    ring.PeekInto(out);
    ring.ConfirmPeekedData(n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(RingWritePeekConfirm)->Arg(64)->Arg(4096);

// The same through the byte-string interface, which allocates the peeked string.
void RingWritePeekAnsiConfirm(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  vq::platform::Event ev;
  vq::TCircularBuffer ring(-1, &ev, kRingSize, true);
  const auto bytes = Chunk(n);
  const std::string in(bytes.begin(), bytes.end());
  for (auto _ : state) {
    ring.WriteAnsiString(in);
    auto s = ring.PeekAnsiString(n);
    ring.ConfirmPeekedData(n);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(RingWritePeekAnsiConfirm)->Arg(64)->Arg(4096);

void MemcpyOnce(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> store(kRingSize);
  const auto in = Chunk(n);
  std::size_t at = 100;
  for (auto _ : state) {
    if (at + n > store.size()) at = 0;
    std::memcpy(&store[at], in.data(), n);
    at += n;
    benchmark::DoNotOptimize(store.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(MemcpyOnce)->Arg(64)->Arg(4096);

void MemcpyInOut(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> store(kRingSize);
  const auto in = Chunk(n);
  std::vector<std::uint8_t> out(n);
  std::size_t at = 100;
  for (auto _ : state) {
    if (at + n > store.size()) at = 0;
    std::memcpy(&store[at], in.data(), n);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), &store[at], n);
    at += n;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(MemcpyInOut)->Arg(64)->Arg(4096);

// Console output as usual, plus the time of every run kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* size : {"64", "4096"}) {
      const auto ring = Find(std::string("RingWritePeekConfirm/") + size);
      const auto once = Find(std::string("MemcpyOnce/") + size);
      const auto inOut = Find(std::string("MemcpyInOut/") + size);
      if (ring <= 0 || once <= 0 || inOut <= 0) continue;
      std::printf("ratio at %5s B: ring / memcpy once = %.2f, ring / memcpy in+out = %.2f\n", size,
                  ring / once, ring / inOut);
    }
  }

 private:
  double Find(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
