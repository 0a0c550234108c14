// Throughput of the receive-side wire formats as the framers call them: ColdFire report
// frames (unescape, checksum; USB and serial) and ESP transmit reports (scan, parse, convert
// to report payloads), in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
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

// As the USB framer decodes: each frame in place into a payload whose storage is reused.
void BM_ColdfireFrameDecode(benchmark::State& state) {
  const Bytes stream = ColdfireStream(true);
  std::string payload;
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(stream);
    std::size_t payloadBytes = 0;
    while (true) {
      const auto r = vq::DecodeReportFrameInto(rest, payload);
      if (r.Status != vq::TFrameStatus::fsComplete) break;
      payloadBytes += payload.size();
      rest = rest.subspan(r.Consumed);
    }
    benchmark::DoNotOptimize(payloadBytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ColdfireFrameDecode);

// The byte-wise walk that gives the exact verdict on a damaged frame, for comparison.
void BM_ColdfireFrameDecodeWalk(benchmark::State& state) {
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
BENCHMARK(BM_ColdfireFrameDecodeWalk);

// As the serial framer feeds: runs of plain bytes in one go, each byte that calls for
// action on its own.
void BM_ColdfireSerialFeed(benchmark::State& state) {
  const Bytes stream = ColdfireStream(false);
  vq::TSerialStep step;
  for (auto _ : state) {
    vq::TSerialAckState ack;
    std::size_t frames = 0;
    const std::span<const std::uint8_t> bytes(stream);
    std::size_t i = 0;
    while (i < bytes.size()) {
      i += vq::SerialAckFeedPlain(ack, bytes.subspan(i));
      if (i == bytes.size()) break;
      vq::SerialAckFeed(ack, bytes[i++], step);
      if (step.Event == vq::TSerialEvent::seFrameOk) ++frames;
    }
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
