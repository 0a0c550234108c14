// The receive ring buffer through exactly the calls the library makes on its receive
// path, one record per iteration:
// - the writer (a transport's reader thread, the simulator's generator, the replay)
//   queues each record with WriteAnsiString;
// - the report device cuts it out as the card's framing asks: a USB frame with
//   PeekAnsiString(2) for its head, Amount() to see whether the end byte is there too,
//   PeekAnsiString(frame) and ConfirmPeekedData(frame); a simulator record with
//   PeekAnsiString(7) for its header, PeekAnsiString(record), ConfirmPeekedData(record).
// The ring is synchronised as on a device, and a receive event is set by every write and
// reset by no peek (there is always data), as in steady streaming.
// The baselines move the same bytes with plain memcpy, once (into storage) and twice
// (into storage and out again, the least a queue can do), and an uncontended recursive
// lock/unlock pair, which the ring takes four or five times per record.
// At the end each path is printed as a multiple of each baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_ratios.hpp"
#include "foundation/circular_buffer.hpp"
#include "platform/event.hpp"

namespace {

constexpr std::uint32_t kRingSize = 1u << 20;  // the receive buffer of a device
// 64 B: a short frame; 199 B: a 24-channel simulator record (7 + 24 * 8); 4096 B: far
// beyond any report, to show where copying dominates.
constexpr std::int64_t kSizes[] = {64, 199, 4096};

std::string Record(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31);
  return s;
}

// Start off the storage's beginning so that the copies wrap now and then, as in service.
void Offset(vq::TCircularBuffer& ring) {
  ring.WriteAnsiString(Record(100));
  ring.ConfirmPeekedData(100);
}

void RingUsbFramePath(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  vq::platform::Event ev;
  vq::TCircularBuffer ring(-1, &ev, kRingSize, true);
  const std::string frame = Record(n);
  Offset(ring);
  for (auto _ : state) {
    ring.WriteAnsiString(frame);
    const std::string head = ring.PeekAnsiString(2);
    benchmark::DoNotOptimize(ring.Amount());
    const std::string whole = ring.PeekAnsiString(n);
    ring.ConfirmPeekedData(n);
    benchmark::DoNotOptimize(head.data());
    benchmark::DoNotOptimize(whole.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(RingUsbFramePath)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

void RingSimulatorRecordPath(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  vq::platform::Event ev;
  vq::TCircularBuffer ring(-1, &ev, kRingSize, true);
  const std::string record = Record(n);
  Offset(ring);
  for (auto _ : state) {
    ring.WriteAnsiString(record);
    const std::string head = ring.PeekAnsiString(7);
    const std::string whole = ring.PeekAnsiString(n);
    ring.ConfirmPeekedData(n);
    benchmark::DoNotOptimize(head.data());
    benchmark::DoNotOptimize(whole.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}
BENCHMARK(RingSimulatorRecordPath)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

void MemcpyOnce(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> store(kRingSize);
  const std::string in = Record(n);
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
BENCHMARK(MemcpyOnce)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

void MemcpyInOut(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> store(kRingSize);
  const std::string in = Record(n);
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
BENCHMARK(MemcpyInOut)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

void UncontendedLockPair(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(UncontendedLockPair);

std::vector<vqbench::Ratio> Ratios() {
  using vqbench::Quantity;
  std::vector<vqbench::Ratio> ratios;
  for (const char* path : {"RingUsbFramePath", "RingSimulatorRecordPath"}) {
    for (const std::int64_t size : kSizes) {
      const std::string at = "/" + std::to_string(size);
      const std::string name = path + at;
      const std::string label = std::string(path) + " at " + std::to_string(size) + " B";
      ratios.push_back({label + " / memcpy once", Quantity::Real(name), Quantity::Real("MemcpyOnce" + at)});
      ratios.push_back({label + " / memcpy in+out", Quantity::Real(name), Quantity::Real("MemcpyInOut" + at)});
      ratios.push_back({label + " / lock pair", Quantity::Real(name), Quantity::Real("UncontendedLockPair")});
    }
  }
  return ratios;
}

}  // namespace

int main(int argc, char** argv) { return vqbench::RunWithRatios(argc, argv, Ratios()); }
