// The ESP stream without a port: reports cut from bytes that arrive in header-sized reads,
// the resumption request after a loss and the wait for the report it asks for, repeats not
// delivered twice, noise, and the confirmations the reports carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/esp_stream.hpp"
#include "protocol/bytes.hpp"
#include "protocol/command.hpp"

namespace vq {
namespace {

constexpr std::uint32_t kMask = kTransmitPtrMaskSerial;

class TStreamDevice : public TVQ_BaseDevice {
 public:
  TStreamDevice() : TVQ_BaseDevice(-1, 0, VQ_Serial, nullptr, true) {}
  void CheckDeviceClosed() override {}
  void ClosePort() override {}
  bool OpenPort(std::string&) override { return true; }
  bool DeviceWrite(const std::string&) override { return true; }
};

class TRequests : public TVQ_ESPRequestQueue {
 public:
  bool QueueFirst(const std::string& command) override {
    if (!open) return false;
    queued.push_back(command);
    return true;
  }
  // The addresses asked for, in order.
  std::vector<std::uint32_t> Addresses() const {
    std::vector<std::uint32_t> out;
    for (const auto& c : queued) out.push_back(ParseResumptionRequest(wire_bytes::AsBytes(c)).value_or(~0u));
    return out;
  }
  std::vector<std::string> queued;
  bool open = true;
};

// A measurement of `values` values (the first carries the counter) at a buffer address.
std::string Report(std::uint32_t address, std::uint32_t counter, std::uint8_t type = 0x23, int values = 2) {
  TTransmitReportHeader h;
  h.Type = type;
  h.CheckWord = address & kMask;
  std::vector<std::uint8_t> v(static_cast<std::size_t>(values) * kTransmitValueSize, 0);
  for (int i = 0; i < 4; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter >> (8 * i));
  const auto bytes = BuildTransmitReport(h, v);
  return std::string(wire_bytes::AsText(bytes));
}

std::uint32_t CounterOf(const std::string& report) {
  return wire_bytes::LoadLE32(wire_bytes::AsBytes(report).data() + kTransmitHeaderSize);
}

// The stream with a device, its recovery state and a request queue, fed from a line.
struct TStreamRig {
  TStreamDevice device;
  TVQ_ConnectionRecovery recovery{device};
  TRequests requests;
  TVQ_ESPStream stream{device, recovery, requests, -1, "test", kMask};
  std::string line;  // what the card sent and the reader has not read yet
  std::vector<std::uint32_t> delivered;

  // Reads as the serial reader does: the header, then the rest of the report, until the line
  // has nothing more.
  void Pump() {
    auto read = [&](std::size_t n) {
      const std::string got = line.substr(0, n);
      line.erase(0, got.size());
      return got;
    };
    for (int guard = 0; guard < 10000; ++guard) {
      if (!stream.HasHeader()) {
        const std::string got = read(stream.Missing());
        if (got.empty()) return stream.NothingRead();
        stream.Append(got);
        if (!stream.HasHeader()) continue;
      }
      if (!stream.CheckHeader()) continue;
      if (stream.Missing() > 0) {
        const std::string got = read(stream.Missing());
        if (got.empty()) return stream.NothingRead();
        stream.Append(got);
        if (stream.Missing() > 0) continue;
      }
      const auto report = stream.TakeReport();
      if (report.Deliver) {
        delivered.push_back(CounterOf(report.Bytes));
        stream.Confirm(report.Header);
      }
    }
    FAIL() << "the stream did not settle";
  }
};

// Address of the report with counter k when counter 0 lies at `start`.
std::uint32_t AddressOf(std::uint32_t start, std::uint32_t k) { return (start + k * 8) & kMask; }

std::string Reports(std::uint32_t start, std::uint32_t first, std::uint32_t last) {
  std::string out;
  for (std::uint32_t k = first; k <= last; ++k) out += Report(AddressOf(start, k), k);
  return out;
}

std::vector<std::uint32_t> Counters(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

TEST(ESPStream, ReportsInOrderAdvanceTheResumptionAddress) {
  TStreamRig rig;
  rig.line = Reports(0x1FFF0, 0, 9);  // across the wrap of the address
  rig.Pump();
  EXPECT_EQ(rig.delivered, Counters(0, 9));
  EXPECT_EQ(rig.device.PeerRepeatAddr(), AddressOf(0x1FFF0, 10));
  EXPECT_TRUE(rig.requests.queued.empty());
  EXPECT_FALSE(rig.recovery.Needed());
}

TEST(ESPStream, NoiseBeforeTheFirstReportIsNoLoss) {
  TStreamRig rig;
  rig.line = std::string("\x01\x02TR") + Reports(0x100, 0, 2);
  rig.Pump();
  EXPECT_EQ(rig.delivered, Counters(0, 2));
  EXPECT_FALSE(rig.recovery.Needed());
  EXPECT_EQ(rig.device.ErrorCode(), VQ_No_Err);
}

// Damage after the first report: the stream asks once for the report it missed, drops what
// comes before that one, and goes on from it with the recovery notice; the reports the card
// sent again are delivered once.
TEST(ESPStream, ResumptionAfterALoss) {
  constexpr std::uint32_t kStart = 0x200;
  const std::string third = Report(AddressOf(kStart, 3), 3);
  std::string badSum = third;
  badSum.back() = static_cast<char>(badSum.back() ^ 0x01);
  struct Case {
    const char* name;
    std::string damage;  // in place of the report with counter 3
  } cases[] = {
      {"noise", std::string(40, '\x55')},
      {"a wrong checksum", badSum},
      {"a report cut short", third.substr(0, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStreamRig rig;
    // The card goes on before it reads the request, then repeats from the address asked for.
    rig.line = Reports(kStart, 0, 2) + c.damage + Reports(kStart, 4, 5);
    rig.Pump();
    EXPECT_EQ(rig.delivered, Counters(0, 2));
    EXPECT_TRUE(rig.recovery.Needed());
    EXPECT_EQ(rig.device.ErrorCode(), VQ_Err_DataTransferInterrupted);
    EXPECT_EQ(rig.requests.Addresses(), std::vector<std::uint32_t>{AddressOf(kStart, 3)}) << "asked once";
    rig.device.QuitError();

    rig.line = Reports(kStart, 3, 3);
    rig.Pump();
    EXPECT_FALSE(rig.recovery.Needed());
    EXPECT_EQ(rig.device.ErrorCode(), VQ_No_Err_Recovered);
    EXPECT_TRUE(rig.stream.TakeTimeoutGrace()) << "a pause right after the recovery is no new loss";
    EXPECT_FALSE(rig.stream.TakeTimeoutGrace());

    rig.line = Reports(kStart, 4, 7);
    rig.Pump();
    EXPECT_EQ(rig.delivered, Counters(0, 7));
  }
}

// The card may answer an earlier request after the stream went on: what it repeats then lies
// behind the expected address and was delivered already.
TEST(ESPStream, RepeatsAfterAResumptionAreNotDeliveredTwice) {
  constexpr std::uint32_t kStart = 0x1FFE0;  // across the wrap of the address
  TStreamRig rig;
  rig.line = Reports(kStart, 0, 2) + std::string(20, '\x55') + Reports(kStart, 3, 6) + Reports(kStart, 4, 9);
  rig.Pump();
  EXPECT_EQ(rig.delivered, Counters(0, 9));
  EXPECT_FALSE(rig.recovery.Needed());
}

TEST(ESPStream, WithoutARequestNothingIsTakenForARepeat) {
  // A card restarted from an older address, with no request of ours: its reports are new.
  TStreamRig rig;
  rig.line = Reports(0x400, 5, 6) + Reports(0x300, 7, 8);
  rig.Pump();
  EXPECT_EQ(rig.delivered, Counters(5, 8));
}

TEST(ESPStream, AReportCutAtTheAwaitedAddressAsksAgain) {
  constexpr std::uint32_t kStart = 0x80;
  TStreamRig rig;
  rig.line = Reports(kStart, 0, 1) + std::string(20, '\x55');
  rig.Pump();
  ASSERT_EQ(rig.requests.queued.size(), 1u);
  // The repeat breaks off inside the awaited report: the request may have come too early.
  rig.line = Report(AddressOf(kStart, 2), 2).substr(0, 24);
  rig.Pump();
  rig.line = std::string(20, '\x55');
  rig.Pump();
  EXPECT_EQ(rig.requests.Addresses(), (std::vector<std::uint32_t>{AddressOf(kStart, 2), AddressOf(kStart, 2)}));
}

TEST(ESPStream, ARequestThatCannotBeQueuedIsTriedAgain) {
  constexpr std::uint32_t kStart = 0x80;
  TStreamRig rig;
  rig.requests.open = false;
  rig.line = Reports(kStart, 0, 1) + std::string(20, '\x55') + Reports(kStart, 3, 3);
  rig.Pump();
  EXPECT_TRUE(rig.requests.queued.empty());
  rig.requests.open = true;
  rig.line = Reports(kStart, 4, 4);
  rig.Pump();
  EXPECT_EQ(rig.requests.Addresses(), std::vector<std::uint32_t>{AddressOf(kStart, 2)});
  EXPECT_EQ(rig.delivered, Counters(0, 1));
}

// ---- confirmations ----

TEST(ESPStream, ConfirmationsEndWithTheReportThatCarriesThem) {
  // Measurement type 0x23: interval 3, mode 2 in its header word.
  struct Case {
    const char* name;
    std::string command;
    TCmdResponseType awaited;
    std::string report;
    bool ends;
  } cases[] = {
      {"interval, same", "\x23", crt_interval, Report(0, 0, 0x23), true},
      {"interval, other", "\x24", crt_interval, Report(0, 0, 0x23), false},
      {"mode, same", "\x42", crt_mode, Report(0, 0, 0x23), true},
      {"mode, other", "\x43", crt_mode, Report(0, 0, 0x23), false},
      {"channels, any measurement", "\x31", crt_channel, Report(0, 0, 0x23), true},
      {"channels, not a status", "\x31", crt_channel, Report(0, 0, ttStatus), false},
      {"mode, by a status", "\x42", crt_mode, Report(0, 0, ttStatus), true},
      {"NVS read, by an NVS entry", "\x85\x45\x69\x05", crt_ReadNVS, Report(0, 0, ttNVSEntry), true},
      {"NVS read, not by a measurement", "\x85\x45\x69\x05", crt_ReadNVS, Report(0, 0, 0x23), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStreamRig rig;
    EXPECT_FALSE(rig.stream.CommandWritten(c.command));
    EXPECT_EQ(rig.device.CmdResponse(), c.awaited);
    EXPECT_EQ(rig.device.LastCommand(), c.command);
    rig.line = c.report;
    rig.Pump();
    ASSERT_EQ(rig.delivered.size(), 1u);
    EXPECT_EQ(rig.device.CmdResponse(), c.ends ? crt_none : c.awaited);
  }
}

TEST(ESPStream, AResetCommandIsReported) {
  TStreamRig rig;
  EXPECT_TRUE(rig.stream.CommandWritten("\x85\x50"));
  EXPECT_TRUE(rig.stream.CommandWritten("\x85\x51"));
  EXPECT_EQ(rig.device.CmdResponse(), crt_none);
}

TEST(ESPStream, MeasurementsSetTheHeaderWordAndChannelCount) {
  TStreamRig rig;
  rig.line = Report(0, 0, 0x23, 5);
  rig.Pump();
  EXPECT_EQ(rig.device.TRVChannelCount(), 5);
  EXPECT_EQ(rig.device.TRVReportHeader() >> 8, 0x23);
}

}  // namespace
}  // namespace vq
