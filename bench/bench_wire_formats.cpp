// Throughput of the receive-side wire formats: ColdFire report frames (unescape, checksum)
// and ESP transmit reports (scan, parse, convert to report payloads), in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/serial_ack.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 24 ColdFire channels of 7 bytes after the header word; the pattern puts a reserved byte
// into roughly every 16th position, as measured values do.
Bytes ColdfirePayload(unsigned seed) {
  Bytes p{0x03, 0x50};
  for (unsigned i = 0; i < 24 * 7; ++i) p.push_back(static_cast<std::uint8_t>((i * 29 + seed * 7) & 0xFF));
  return p;
}

Bytes ColdfireStream(bool withEsc) {
  Bytes stream;
  for (unsigned i = 0; stream.size() < (1u << 20); ++i) {
    const Bytes frame = withEsc ? vq::BuildReportFrame(ColdfirePayload(i)) : vq::BuildSerialReportFrame(ColdfirePayload(i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

Bytes EspStream() {
  Bytes stream;
  Bytes values(24 * 8);
  for (unsigned i = 0; stream.size() < (1u << 20); ++i) {
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<std::uint8_t>(v * 13 + i);
    vq::TTransmitReportHeader h;
    h.Type = 0x03;
    h.FPGA = static_cast<std::uint16_t>((i * 10) % 20000);
    h.Flags = 1;
    h.CheckWord = (i * 52) & 0x1FFFF;
    const Bytes report = vq::BuildTransmitReport(h, values);
    stream.insert(stream.end(), report.begin(), report.end());
  }
  return stream;
}

void BM_ColdfireFrameDecode(benchmark::State& state) {
  const Bytes stream = ColdfireStream(true);
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(stream);
    std::size_t payloadBytes = 0;
    while (true) {
      const auto r = vq::DecodeReportFrame(rest);
      if (r.Status != vq::TFrameStatus::fsComplete) break;
      payloadBytes += r.Payload.size();
      rest = rest.subspan(r.Consumed);
    }
    benchmark::DoNotOptimize(payloadBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ColdfireFrameDecode);

void BM_ColdfireSerialFeed(benchmark::State& state) {
  const Bytes stream = ColdfireStream(false);
  for (auto _ : state) {
    vq::TSerialAckState ack;
    std::size_t frames = 0;
    for (std::uint8_t b : stream)
      if (vq::SerialAckFeed(ack, b).Event == vq::TSerialEvent::seFrameOk) ++frames;
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ColdfireSerialFeed);

void BM_EspTransmitScanAndParse(benchmark::State& state) {
  const Bytes stream = EspStream();
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(stream);
    std::uint32_t check = 0;
    while (true) {
      const auto scan = vq::ScanTransmitReport(rest);
      if (scan.Status != vq::TTransmitScanStatus::tsReport) break;
      const auto report = vq::ParseTransmitReport(rest.first(scan.Length));
      check += vq::NextBufferPtr(report->Header, vq::kTransmitPtrMaskSerial);
      rest = rest.subspan(scan.Length);
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_EspTransmitScanAndParse);

void BM_EspTransmitToPayload(benchmark::State& state) {
  const Bytes stream = EspStream();
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(stream);
    std::size_t payloadBytes = 0;
    while (true) {
      const auto scan = vq::ScanTransmitReport(rest);
      if (scan.Status != vq::TTransmitScanStatus::tsReport) break;
      const auto report = vq::ParseTransmitReport(rest.first(scan.Length));
      payloadBytes += vq::ConvertTransmitReport(*report, 1).size();
      rest = rest.subspan(scan.Length);
    }
    benchmark::DoNotOptimize(payloadBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_EspTransmitToPayload);

}  // namespace

BENCHMARK_MAIN();
