// The PCAN-USB stand-in driven through its entry points as the library drives them: the
// channel's life, filters, ColdFire and ESP nodes opened and streaming, commands split over
// frames, failures on request, injected frames, and the call log. The CAN transport's own
// tests build on what these show.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulators/card_core.hpp"
#include "pcan_standin.h"
#include "platform/dynamic_library.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"

namespace vq::test {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Every call in these tests names this channel handle; 0x52, the next handle up, is refused as an
// illegal channel.
constexpr TPCANHandle kChannel = 0x51;
// Type 0x20, node 1, channel 0.
constexpr std::uint32_t kCommandId = 0x03201FC0;
// Replies from the node come on this identifier, which differs from kCommandId only in its top
// byte; the filter test admits the range kReceiveId to kReceiveId | 0x07000000, that is 0x08201FC0
// to 0x0F201FC0.
constexpr std::uint32_t kReceiveId = 0x08201FC0;
// Heartbeats have an identifier of their own, so a filter of this single identifier is enough to
// let them through.
constexpr std::uint32_t kHeartbeatId = 0x09201010;

// The stand-in's functions, resolved by name as the library resolves them.
struct TPcan {
  decltype(&CAN_Initialize) Initialize;
  decltype(&CAN_Uninitialize) Uninitialize;
  decltype(&CAN_Reset) Reset;
  decltype(&CAN_GetStatus) GetStatus;
  decltype(&CAN_Read) Read;
  decltype(&CAN_Write) Write;
  decltype(&CAN_FilterMessages) FilterMessages;
  decltype(&CAN_GetValue) GetValue;
  decltype(&CAN_SetValue) SetValue;
  decltype(&CAN_GetErrorText) GetErrorText;
  decltype(&PcanStandin_Reset) StandinReset;
  decltype(&PcanStandin_SetAdapter) SetAdapter;
  decltype(&PcanStandin_AddNode) AddNode;
  decltype(&PcanStandin_SetSilent) SetSilent;
  decltype(&PcanStandin_SetAllInUse) SetAllInUse;
  decltype(&PcanStandin_SetTalking) SetTalking;
  decltype(&PcanStandin_SetHeartbeat) SetHeartbeat;
  decltype(&PcanStandin_Inject) Inject;
  decltype(&PcanStandin_FailNext) FailNext;
  decltype(&PcanStandin_Measurements) Measurements;
  decltype(&PcanStandin_Written) Written;
  decltype(&PcanStandin_CallLog) CallLog;
  decltype(&PcanStandin_Reads) Reads;
};

class PcanStandinTest : public ::testing::Test {
 protected:
  // A failed ASSERT here only returns from this function, which leaves pcan_ empty; SetUp checks
  // the load again, so each test fails instead of calling a null pointer.
  static void SetUpTestSuite() {
    library_ = new platform::DynamicLibrary;
    ASSERT_TRUE(library_->Load(PCAN_STANDIN_FILE)) << library_->Error();
    // fn is a reference to a member of pcan_, and removing the reference gives the plain
    // function-pointer type that Function<> must look up; the ASSERT inside the lambda returns
    // only from the lambda, so the remaining names are still resolved.
    const auto get = [](auto& fn, const char* name) {
      fn = library_->Function<std::remove_reference_t<decltype(fn)>>(name);
      ASSERT_NE(fn, nullptr) << name;
    };
    get(pcan_.Initialize, "CAN_Initialize");
    get(pcan_.Uninitialize, "CAN_Uninitialize");
    get(pcan_.Reset, "CAN_Reset");
    get(pcan_.GetStatus, "CAN_GetStatus");
    get(pcan_.Read, "CAN_Read");
    get(pcan_.Write, "CAN_Write");
    get(pcan_.FilterMessages, "CAN_FilterMessages");
    get(pcan_.GetValue, "CAN_GetValue");
    get(pcan_.SetValue, "CAN_SetValue");
    get(pcan_.GetErrorText, "CAN_GetErrorText");
    get(pcan_.StandinReset, "PcanStandin_Reset");
    get(pcan_.SetAdapter, "PcanStandin_SetAdapter");
    get(pcan_.AddNode, "PcanStandin_AddNode");
    get(pcan_.SetSilent, "PcanStandin_SetSilent");
    get(pcan_.SetAllInUse, "PcanStandin_SetAllInUse");
    get(pcan_.SetTalking, "PcanStandin_SetTalking");
    get(pcan_.SetHeartbeat, "PcanStandin_SetHeartbeat");
    get(pcan_.Inject, "PcanStandin_Inject");
    get(pcan_.FailNext, "PcanStandin_FailNext");
    get(pcan_.Measurements, "PcanStandin_Measurements");
    get(pcan_.Written, "PcanStandin_Written");
    get(pcan_.CallLog, "PcanStandin_CallLog");
    get(pcan_.Reads, "PcanStandin_Reads");
  }
  // Unloads the library once every test has run; the pointers in pcan_ then point into unloaded
  // code.
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(library_->IsLoaded());
    // Clears what earlier tests left behind; the last test shows that this empties the call log
    // and the written frames and uninitialises the channel.
    pcan_.StandinReset();
  }

  // Two calls: the first, with no buffer, returns the log's length, and the second writes the log
  // together with its terminator into the string's own terminator slot, hence the size + 1.
  static std::string Log() {
    std::string log(pcan_.CallLog(nullptr, 0), '\0');
    pcan_.CallLog(log.data(), log.size() + 1);
    return log;
  }
  static std::string ErrorText(TPCANStatus status) {
    char text[256];
    EXPECT_EQ(pcan_.GetErrorText(status, 0, text), PCAN_STANDIN_OK);
    return text;
  }
  // v is preset to all ones so that a GetValue that writes nothing shows up as that value; the
  // status is handed back only to callers that ask for it.
  static std::uint32_t Value(std::uint8_t parameter, TPCANStatus* status = nullptr) {
    std::uint32_t v = 0xFFFFFFFF;
    const TPCANStatus s = pcan_.GetValue(kChannel, parameter, &v, sizeof v);
    if (status != nullptr) *status = s;
    return v;
  }
  // Frames go out with the same message type that the frames read back are checked for; callers
  // pass at most three bytes.
  static TPCANStatus Write(std::uint32_t id, const Bytes& data) {
    TPCANMsg m{};
    m.ID = id;
    m.MSGTYPE = 2;
    m.LEN = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), m.DATA);
    return pcan_.Write(kChannel, &m);
  }
  // Every frame delivered within `ms`, read as the library's reader does.
  static std::vector<TPCANMsg> ReadFor(int ms) {
    // The loop drains the queue without pausing while frames arrive and sleeps 5 ms only when the
    // queue is empty; any status other than OK or QUEUE_EMPTY fails the test. Short calls are also
    // used to throw away frames already in flight.
    std::vector<TPCANMsg> frames;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      TPCANMsg m{};
      const TPCANStatus s = pcan_.Read(kChannel, &m, nullptr);
      if (s == PCAN_STANDIN_OK) {
        frames.push_back(m);
        continue;
      }
      EXPECT_EQ(s, PCAN_STANDIN_QUEUE_EMPTY);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return frames;
  }
  // The payloads of the frames with this identifier, one after the other.
  static Bytes Payloads(const std::vector<TPCANMsg>& frames, std::uint32_t id) {
    // Payloads are joined in arrival order, so a report split over several frames can be decoded
    // from the result.
    Bytes out;
    for (const TPCANMsg& m : frames)
      if (m.ID == id) out.insert(out.end(), m.DATA, m.DATA + m.LEN);
    return out;
  }

  // These members are static because SetUpTestSuite is static; they are defined just below the
  // class.
  static platform::DynamicLibrary* library_;
  static TPcan pcan_;
};

platform::DynamicLibrary* PcanStandinTest::library_ = nullptr;
TPcan PcanStandinTest::pcan_{};

TEST_F(PcanStandinTest, ChannelLifeFollowsTheAdapter) {
  struct Case {
    int adapter;
    TPCANStatus initialise;
    std::uint32_t conditionBefore, conditionAfter;
  };
  // An initialised channel is occupied to anyone asking, this program included.
  for (const Case c : {Case{1, PCAN_STANDIN_OK, 1, 2}, Case{0, PCAN_STANDIN_NO_HARDWARE, 0, 0},
                       Case{2, PCAN_STANDIN_HARDWARE_IN_USE, 2, 2}}) {
    SCOPED_TRACE(c.adapter);
    pcan_.StandinReset();
    pcan_.SetAdapter(c.adapter);
    EXPECT_EQ(pcan_.GetStatus(kChannel), PCAN_STANDIN_NOT_INITIALIZED);
    // With a free adapter (1) the condition reads 1 before initialisation and 2 after it, the
    // value an adapter in use (2) shows from the start.
    EXPECT_EQ(Value(PCAN_STANDIN_CHANNEL_CONDITION), c.conditionBefore);
    EXPECT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), c.initialise);
    EXPECT_EQ(Value(PCAN_STANDIN_CHANNEL_CONDITION), c.conditionAfter);
    // Only a successful initialisation leaves the bus OK; after a refused one, both GetStatus and
    // Uninitialize answer NOT_INITIALIZED.
    const TPCANStatus bus = c.initialise == PCAN_STANDIN_OK ? PCAN_STANDIN_OK : PCAN_STANDIN_NOT_INITIALIZED;
    EXPECT_EQ(pcan_.GetStatus(kChannel), bus);
    EXPECT_EQ(pcan_.Uninitialize(kChannel), bus);
    EXPECT_EQ(pcan_.GetStatus(kChannel), PCAN_STANDIN_NOT_INITIALIZED);
  }
  EXPECT_EQ(pcan_.Initialize(0x52, 0x031C, 0, 0, 0), PCAN_STANDIN_ILLEGAL_CHANNEL);

  // The bus-off auto reset is kept; an initialised channel refuses a second initialisation.
  pcan_.SetAdapter(1);
  ASSERT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);
  EXPECT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_ALREADY_INITIALIZED);
  // The auto reset reads 0 until it is set, and after SetValue it reads back as 1.
  EXPECT_EQ(Value(PCAN_STANDIN_BUSOFF_AUTORESET), 0u);
  std::uint32_t on = 1;
  EXPECT_EQ(pcan_.SetValue(kChannel, PCAN_STANDIN_BUSOFF_AUTORESET, &on, sizeof on), PCAN_STANDIN_OK);
  EXPECT_EQ(Value(PCAN_STANDIN_BUSOFF_AUTORESET), 1u);
  void* event = &on;
  // The receive event is passed as an 8-byte pointer value, and SetValue accepts it.
  EXPECT_EQ(pcan_.SetValue(kChannel, PCAN_STANDIN_RECEIVE_EVENT, &event, 8), PCAN_STANDIN_OK);
  TPCANStatus status = 0;
  Value(99, &status);
  EXPECT_EQ(status, PCAN_STANDIN_ILLEGAL_PARAMETER);

  // A text of its own for each status the stand-in answers, none for combined bits.
  EXPECT_EQ(ErrorText(PCAN_STANDIN_QUEUE_EMPTY), "Receive queue is empty");
  EXPECT_EQ(ErrorText(PCAN_STANDIN_NOT_INITIALIZED), "Channel not initialized");
  EXPECT_FALSE(ErrorText(PCAN_STANDIN_BUS_OFF).empty());
  // Status bits that are combined have no text of their own, so the answer is an empty string.
  EXPECT_EQ(ErrorText(PCAN_STANDIN_BUS_OFF | PCAN_STANDIN_BUS_LIGHT), "");
}

TEST_F(PcanStandinTest, FiltersLetOnlyTheirRangesThrough) {
  ASSERT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);
  const std::uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto inject = [&] {
    pcan_.Inject(kReceiveId, 2, data, 10);  // longer than a frame: cut to 8
    pcan_.Inject(0x0F201FC0, 2, data, 1);   // bits 24..26 differ
    pcan_.Inject(0x08201FC1, 2, data, 1);   // another channel, inside the range all the same
    pcan_.Inject(kCommandId, 2, data, 1);   // outside every range
    pcan_.Inject(kHeartbeatId, 2, data, 1);
    pcan_.Inject(0x00000000, 0x80, data, 4);  // the adapter's status message
  };
  const auto ids = [] {
    std::vector<std::uint32_t> out;
    for (const TPCANMsg& m : ReadFor(30)) out.push_back(m.ID);
    return out;
  };
  inject();
  // With no filter set, all six injected frames arrive, the adapter's status message among them.
  const std::vector<TPCANMsg> all = ReadFor(30);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].LEN, 8);
  // Cutting to 8 keeps the first eight bytes, so the last byte kept is 8.
  EXPECT_EQ(all[0].DATA[7], 8);

  ASSERT_EQ(pcan_.FilterMessages(kChannel, kReceiveId, kReceiveId | 0x07000000, 2), PCAN_STANDIN_OK);
  ASSERT_EQ(pcan_.FilterMessages(kChannel, kHeartbeatId, kHeartbeatId, 2), PCAN_STANDIN_OK);
  // A range whose start lies above its end is refused and changes nothing, since the ids read next
  // show only the two earlier filters.
  EXPECT_EQ(pcan_.FilterMessages(kChannel, 5, 4, 2), PCAN_STANDIN_ILLEGAL_PARAMETER);
  inject();
  // The two filters act as a union: the whole receive range, whose top end is 0x0F201FC0, and the
  // heartbeat; only kCommandId is held back, while the status message with identifier 0 passes
  // whatever the filters are.
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{kReceiveId, 0x0F201FC0, 0x08201FC1, kHeartbeatId, 0}));

  // Uninitialising forgets the filters.
  ASSERT_EQ(pcan_.Uninitialize(kChannel), PCAN_STANDIN_OK);
  ASSERT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);
  inject();
  EXPECT_EQ(ids().size(), 6u);
}

TEST_F(PcanStandinTest, OpenedColdfireNodeStreamsReportFrames) {
  // The first node added after a reset gets index 0; its type 0x20, node 1, channel 0 match
  // kCommandId.
  const int node = pcan_.AddNode(0x20, 1, 0, 0, 4, 10);
  ASSERT_EQ(node, 0);
  ASSERT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);
  EXPECT_TRUE(ReadFor(50).empty()) << "a closed node is quiet";

  // This command opens the node, which then streams on kReceiveId until the stop command.
  ASSERT_EQ(Write(kCommandId, {0x01, 0xBE}), PCAN_STANDIN_OK);
  const std::vector<TPCANMsg> frames = ReadFor(300);
  for (const TPCANMsg& m : frames) {
    EXPECT_EQ(m.ID, kReceiveId);
    EXPECT_EQ(m.MSGTYPE, 2);
    const bool zeros = m.LEN == 8 && std::all_of(m.DATA, m.DATA + 8, [](std::uint8_t b) { return b == 0; });
    EXPECT_FALSE(zeros) << "eight zero bytes would tell the reader the stream broke off";
  }
  // Every report in the window must decode as complete, so the frames read must end on a report
  // boundary; each decoded report is removed from the front of the stream.
  Bytes stream = Payloads(frames, kReceiveId);
  std::vector<std::string> payloads;
  while (!stream.empty()) {
    const TFrameDecodeResult r = DecodeReportFrame(stream);
    ASSERT_EQ(r.Status, TFrameStatus::fsComplete) << r.ErrorText;
    payloads.emplace_back(r.Payload.begin(), r.Payload.end());
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(r.Consumed));
  }
  ASSERT_FALSE(payloads.empty());
  // The first report carries 0x70 0x01 followed by the emulated ColdFire version.
  EXPECT_EQ(payloads[0], std::string("\x70\x01") + kEmulatedColdfireVersion);
  std::vector<std::uint64_t> counters;
  for (const std::string& p : payloads)
    if (const auto c = EmulatedCounter(wire_bytes::AsBytes(p), TEmulatedPeer::Coldfire, TCounterForm::Number))
      counters.push_back(*c);
  ASSERT_GE(counters.size(), 10u);
  // Counters run from 0 without a gap, so no report was lost, repeated or reordered; at least ten
  // must arrive within 300 ms.
  for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
  EXPECT_EQ(pcan_.Measurements(node), counters.size());

  // The stop command ends the stream.
  ASSERT_EQ(Write(kCommandId, {0x02, 0x85, 0x60}), PCAN_STANDIN_OK);
  // Frames already sent before the stop took effect are thrown away first, so the 100 ms that
  // follow must be empty.
  ReadFor(20);
  EXPECT_TRUE(ReadFor(100).empty());
}

// ESP reports reassembled from the frames: whole reports, one after the other. They point
// into `stream`, which therefore must not be a temporary.
std::vector<TTransmitReport> Reports(Bytes&& stream) = delete;
// Each report starts where the previous one ended, its length taken from its header; a parse
// failure is reported once, and the reports found up to then are returned.
std::vector<TTransmitReport> Reports(const Bytes& stream) {
  std::vector<TTransmitReport> reports;
  std::size_t at = 0;
  while (at < stream.size()) {
    const auto r = ParseTransmitReport(std::span(stream).subspan(at));
    if (!r) {
      ADD_FAILURE() << "no transmit report at " << at;
      break;
    }
    at += TransmitReportLength(r->Header);
    reports.push_back(*r);
  }
  return reports;
}

TEST_F(PcanStandinTest, OpenedEspNodeStreamsTransmitReportsAndAnswersSplitCommands) {
  const int node = pcan_.AddNode(0x21, 15, 3, 1, 3, 10);
  ASSERT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);
  // Opened for user 2; the hard-feature read arrives cut after its second byte.
  ASSERT_EQ(Write(0x0321FFC3, {0x02, 0xBE, 0x01}), PCAN_STANDIN_OK);
  ASSERT_EQ(Write(0x0321FFC3, {0x04, 0x85, 0x45}), PCAN_STANDIN_OK);
  ASSERT_EQ(Write(0x0321FFC3, {0x69, 0x05}), PCAN_STANDIN_OK);
  const std::vector<TPCANMsg> frames = ReadFor(300);
  // Every frame is full, so reports run across frame boundaries and can only be read from the
  // joined payloads.
  for (const TPCANMsg& m : frames) EXPECT_EQ(m.LEN, 8);
  const Bytes stream = Payloads(frames, 0x0821FFC3);
  const std::vector<TTransmitReport> reports = Reports(stream);
  ASSERT_GE(reports.size(), 3u);
  // The stream opens with a status report of a cleared buffer, followed by a message report.
  EXPECT_EQ(reports[0].Header.Type, ttStatus);
  EXPECT_EQ(reports[0].Header.FPGA, kStatusBufferCleared);
  EXPECT_EQ(reports[1].Header.Type, ttMessage);
  bool hardFeature = false;
  std::vector<std::uint64_t> counters;
  for (const TTransmitReport& r : reports) {
    // Every report, the status and the split read among them, is tagged with the user that opened
    // the node.
    EXPECT_EQ(UserNumber(r.Header), 2);
    hardFeature = hardFeature || (r.Header.Type == ttNVSEntry && r.Header.FPGA == ('i' | 5 << 8));
    if (const auto c = EmulatedCounter(r.Bytes, TEmulatedPeer::ESP, TCounterForm::Number)) counters.push_back(*c);
  }
  EXPECT_TRUE(hardFeature);
  ASSERT_GE(counters.size(), 10u);
  for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i], i);
  EXPECT_EQ(pcan_.Measurements(node), counters.size());
}

TEST_F(PcanStandinTest, NodeControls) {
  const int node = pcan_.AddNode(0x20, 1, 0, 1, 2, 10);
  ASSERT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);

  // Refused: one frame "AllInUse", and the node stays closed.
  pcan_.SetAllInUse(node, 1);
  ASSERT_EQ(Write(kCommandId, {0x01, 0xBE}), PCAN_STANDIN_OK);
  std::vector<TPCANMsg> frames = ReadFor(60);
  // The refusal is a single frame whose eight bytes spell AllInUse, and no stream follows it.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].DATA, frames[0].DATA + frames[0].LEN), "AllInUse");
  pcan_.SetAllInUse(node, 0);

  // Talking for another user without having been opened, then told to stop.
  pcan_.SetTalking(node, 1);
  // The stream appears even though the node was never opened.
  EXPECT_FALSE(ReadFor(60).empty());
  pcan_.SetTalking(node, 0);
  // Frames sent before the node stopped are thrown away first.
  ReadFor(20);
  EXPECT_TRUE(ReadFor(60).empty());

  // Silent: nothing at all, then what was measured meanwhile.
  ASSERT_EQ(Write(kCommandId, {0x01, 0xBE}), PCAN_STANDIN_OK);
  pcan_.SetSilent(node, 1);
  EXPECT_TRUE(ReadFor(100).empty());
  pcan_.SetSilent(node, 0);
  // After the silence ends, what the node measured during it arrives within 30 ms, and at least
  // eight reports of it are parsed.
  const Bytes stream = Payloads(ReadFor(30), kReceiveId);
  const std::vector<TTransmitReport> reports = Reports(stream);
  EXPECT_GE(pcan_.Measurements(node), 8u);
  EXPECT_GE(reports.size(), 8u);

  // Heartbeats on their own identifier, 1 while the node streams.
  pcan_.SetHeartbeat(node, 20);
  frames = ReadFor(110);
  const Bytes beats = Payloads(frames, kHeartbeatId);
  // At a setting of 20 the 110 ms window should hold about five beats; the bounds of 2 and 7 leave
  // room for timing. Each beat is the single byte 1.
  EXPECT_GE(beats.size(), 2u);
  EXPECT_LE(beats.size(), 7u);
  EXPECT_EQ(std::count(beats.begin(), beats.end(), 1), static_cast<std::ptrdiff_t>(beats.size()));
}

TEST_F(PcanStandinTest, FailuresOnRequestAndTheRecordOfCalls) {
  // The node is never opened, so nothing it streams gets in the way of the queue checks below.
  pcan_.AddNode(0x20, 1, 0, 0, 4, 100);
  // Only the next call of CAN_Initialize fails, with the given status; the one after it succeeds.
  pcan_.FailNext("CAN_Initialize", 0x1C00, 1);
  EXPECT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), 0x1C00u);
  EXPECT_EQ(pcan_.Initialize(kChannel, 0x031C, 0, 0, 0), PCAN_STANDIN_OK);
  EXPECT_EQ(pcan_.FilterMessages(kChannel, kReceiveId, kReceiveId | 0x07000000, 2), PCAN_STANDIN_OK);

  // Failed writes are not on the bus; the next ones are.
  pcan_.FailNext("CAN_Write", 0x01, 2);
  EXPECT_EQ(Write(kCommandId, {0x01, 0xBE}), 0x01u);
  EXPECT_EQ(Write(kCommandId, {0x01, 0xBE}), 0x01u);
  EXPECT_EQ(Write(kCommandId, {0x02, 0x85, 0x60}), PCAN_STANDIN_OK);
  // Space for two records of 13 bytes each; asked without a buffer, Written gives the count of
  // frames on the bus, and the two failed writes are not among them.
  std::uint8_t written[2 * 13] = {};
  ASSERT_EQ(pcan_.Written(nullptr, 0), 1u);
  ASSERT_EQ(pcan_.Written(written, 2), 1u);
  // A record is the identifier in little-endian order (0x03201FC0 gives C0 1F 20 03), then the
  // length 3, then eight data bytes padded with zeros: 4 + 1 + 8 = 13.
  const std::uint8_t expected[13] = {0xC0, 0x1F, 0x20, 0x03, 3, 0x02, 0x85, 0x60, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(written, written + 13), Bytes(expected, expected + 13));

  // A read failure takes the place of a read; the reads around it are only counted.
  pcan_.FailNext("CAN_Read", PCAN_STANDIN_QUEUE_EMPTY | PCAN_STANDIN_BUS_OFF, 1);
  TPCANMsg m{};
  // The failed read returns exactly the combined status it was given.
  EXPECT_EQ(pcan_.Read(kChannel, &m, nullptr), 0x30u);
  pcan_.Inject(kReceiveId, 2, expected, 3);
  EXPECT_EQ(pcan_.Read(kChannel, &m, nullptr), PCAN_STANDIN_OK);
  EXPECT_EQ(pcan_.Read(kChannel, &m, nullptr), PCAN_STANDIN_QUEUE_EMPTY);
  std::uint64_t delivered = 0, empty = 0;
  pcan_.Reads(&delivered, &empty);
  // The failed read counts neither as delivered nor as empty: one read delivered a frame and one
  // found the queue empty.
  EXPECT_EQ(delivered, 1u);
  EXPECT_EQ(empty, 1u);

  // Failed calls carry =status, while successful ones do not; of the reads, only the failed one is
  // logged, since the others are just counted. GetStatus and Uninitialize calls do not appear.
  EXPECT_EQ(Log(),
            "CAN_Initialize(0x51,0x031C)=0x00001C00\n"
            "CAN_Initialize(0x51,0x031C)\n"
            "CAN_FilterMessages(0x51,0x08201FC0,0x0F201FC0,2)\n"
            "CAN_Write(0x51,0x03201FC0,01BE)=0x00000001\n"
            "CAN_Write(0x51,0x03201FC0,01BE)=0x00000001\n"
            "CAN_Write(0x51,0x03201FC0,028560)\n"
            "CAN_Read(0x51)=0x00000030\n");
  char cut[8];
  // The return is the full length of the log, larger than the buffer, and the buffer gets the
  // first seven characters plus a terminator.
  EXPECT_GT(pcan_.CallLog(cut, sizeof cut), sizeof cut);
  EXPECT_STREQ(cut, "CAN_Ini");

  // A reset empties the log and the written frames and leaves the channel uninitialised.
  pcan_.StandinReset();
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(pcan_.Written(nullptr, 0), 0u);
  EXPECT_EQ(pcan_.GetStatus(kChannel), PCAN_STANDIN_NOT_INITIALIZED);
}

}  // namespace
}  // namespace vq::test
