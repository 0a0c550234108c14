// The report device end to end on a device's receive buffer: framing throughput of a
// ptColdfire serial byte stream (acknowledgement answers included) and of a USB frame stream,
// in bytes of wire data per second; and a 24-channel ptESP transmit report turned into a
// report payload and into a record, per report.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "foundation/report_struct.hpp"

namespace {

using namespace vq;

// Device whose port operations do nothing and report success, so the benchmarks fill its receive
// buffer directly instead of reading hardware.
class TBenchDevice : public TVQ_BaseDevice {
 public:
  TBenchDevice(TVQ_DeviceType type, TVQ_PeerType peer) : TVQ_BaseDevice(-1, 0, type, nullptr, true) {
    FPeerType = peer;
    FHasCommandList = true;
    FPortIsOpened = true;
  }
  void CheckDeviceClosed() override {}
  void ClosePort() override {}
  bool OpenPort(std::string&) override { return true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

// Two leading bytes and 24 × 7 = 168 value bytes, 170 in all, the size the framing check expects;
// the seed varies the contents between frames, e.g. seed 1 gives value bytes 7, 36, 65, ….
std::vector<std::uint8_t> ColdfirePayload(unsigned seed) {
  std::vector<std::uint8_t> p{0x03, 0x50};
  for (unsigned i = 0; i < 24 * 7; ++i) p.push_back(static_cast<std::uint8_t>((i * 29 + seed * 7) & 0xFF));
  return p;
}

// About 512 KiB of frames: half the receive buffer, refilled every iteration.
std::string ColdfireStream(bool serial) {
  std::string stream;
  // Whole frames are appended until the stream reaches 1 << 19 = 524288 bytes, so the last frame
  // may overshoot slightly and no frame is ever cut.
  for (unsigned i = 0; stream.size() < (1u << 19); ++i) {
    const auto frame = serial ? BuildSerialReportFrame(ColdfirePayload(i)) : BuildReportFrame(ColdfirePayload(i));
    stream.append(frame.begin(), frame.end());
  }
  return stream;
}

void RunFraming(benchmark::State& state, TVQ_DeviceType type) {
  TBenchDevice dev(type, ptColdfire);
  TVQ_ReportDevice rd(&dev, -1, 0);
  const std::string stream = ColdfireStream(type == VQ_Serial);
  std::string report;
  std::int64_t reports = 0;
  for (auto _ : state) {
    // Each iteration writes the whole stream and then reads until the buffer is empty; reports
    // counts every read, across all iterations.
    dev.ReceiveBuffer().WriteAnsiString(stream);
    while (dev.BufferAmount() > 0) {
      rd.DeviceGetReport(report);
      ++reports;
    }
    benchmark::DoNotOptimize(report.data());
  }
  // Checked after the loop: the last thing read must have been a 170-byte measurement payload, or
  // the stream did not frame as intended.
  if (report.size() != 2 + 24 * 7) state.SkipWithError("the stream did not frame into measurement reports");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
  // kIsRate divides the total count of reads by the elapsed time, giving reads per second.
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kIsRate);
}

void BM_SerialFraming(benchmark::State& state) { RunFraming(state, VQ_Serial); }
void BM_UsbFraming(benchmark::State& state) { RunFraming(state, VQ_CDC); }

// A card with firmware 1.14 (own stamps, interval end mode) measuring 24 channels every 10 ms.
struct TEspBench {
  TBenchDevice dev{VQ_CDC, ptESP};
  TVQ_ReportDevice rd{&dev, -1, 0};
  std::string batch;
  static constexpr int kReports = 2000;  // 20 s of FPGA time: the counter wraps seamlessly

  // The version message is written and read once before the batch is built, so the batch's reads
  // start from an otherwise empty buffer.
  TEspBench() {
    const auto version = BuildMessageTransmitReport(
        0x7001, "TRV-24 / 0012AB34 1 / FW: VQESP-1.14 2023-05-01 / HW: 230105.0A / IP: 0100A8C0");
    dev.ReceiveBuffer().Write(version);
    std::string first;
    rd.DeviceGetReport(first);
    std::vector<std::uint8_t> values(24 * 8);
    // 24 channels × 8 bytes; byte v holds v × 13 truncated to 8 bits.
    for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<std::uint8_t>(v * 13);
    for (int i = 0; i < kReports; ++i) {
      TTransmitReportHeader h;
      h.Type = 0x03;
      // Stamps run 9, 19, … 19999 for report 1999, so the next iteration's batch starts again at
      // 9, ten steps after 19999 modulo 20000.
      h.FPGA = static_cast<std::uint16_t>((9 + i * 10) % 20000);
      h.Flags = 1;
      const auto report = BuildTransmitReport(h, values);
      batch.append(report.begin(), report.end());
    }
  }
};

void BM_ESPReportToPayload(benchmark::State& state) {
  TEspBench b;
  std::string report;
  for (auto _ : state) {
    b.dev.ReceiveBuffer().WriteAnsiString(b.batch);
    for (int i = 0; i < TEspBench::kReports; ++i) b.rd.DeviceGetReport(report);
    benchmark::DoNotOptimize(report.data());
  }
  // A 194-byte payload (2 + 24 × 8) and an empty buffer show that every report in the batch was
  // framed and consumed.
  if (report.size() != 2 + 24 * 8 || b.dev.BufferAmount() != 0) state.SkipWithError("measurements did not come through");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * TEspBench::kReports);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.batch.size()));
}

void BM_ESPReportToRecord(benchmark::State& state) {
  TEspBench b;
  TVQ_ReportStruct record;
  for (auto _ : state) {
    b.dev.ReceiveBuffer().WriteAnsiString(b.batch);
    for (int i = 0; i < TEspBench::kReports; ++i) b.rd.GetReportStruct(record);
    benchmark::DoNotOptimize(record.Bytes());
  }
  // The last record must be of type rt_Int32 and the buffer empty after the 2000 reads.
  if (record.Type() != rt_Int32 || b.dev.BufferAmount() != 0) state.SkipWithError("measurements did not come through");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * TEspBench::kReports);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.batch.size()));
}

}  // namespace

// Framing works on about 512 KiB per iteration, hence milliseconds; the report benchmarks use
// microseconds.
BENCHMARK(BM_SerialFraming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsbFraming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ESPReportToPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ESPReportToRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
