// The MQTT bridge's parts that need no broker: its bounded queue, where a report goes, how
// reports are gathered into messages, and its command line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bridge/options.hpp"
#include "bridge/outbox.hpp"
#include "bridge/routing.hpp"

namespace vqtool::bridge {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds a message whose payload is the number as text and whose item count is the given one, so
// drops can be traced by payload and summed by items.
TMessage Numbered(int n, std::size_t items = 1) { return {"t", std::to_string(n), false, items}; }

// Pops until TryPop fails and joins the payloads, so the queue's order can be checked as one
// string such as "934".
std::string Drain(TOutbox& box) {
  std::string order;
  TMessage m;
  while (box.TryPop(m)) order += m.payload;
  return order;
}

TEST(BridgeOutbox, FullQueueDropsOldestFirstAndCountsWhatWent) {
  // A bound of three: pushing 1 to 5 drops 1 and 2, the oldest, which carried 1 + 2 = 3 items.
  TOutbox box(3);
  for (int i = 1; i <= 5; ++i) box.Push(Numbered(i, static_cast<std::size_t>(i)));
  const TDrops d = box.TakeDrops();
  EXPECT_EQ(d.messages, 2u);
  EXPECT_EQ(d.items, 3u);  // messages 1 and 2 carried 1 + 2 reports
  EXPECT_EQ(box.TakeDrops().messages, 0u) << "a drop is reported once";
  // A message taken back by the publisher goes ahead of the rest; the queue keeps its bound.
  box.PushFront(Numbered(9));
  // The queue held 3, 4 and 5; putting 9 in front drops 5 from the tail to keep the bound, leaving
  // 9, 3, 4.
  EXPECT_EQ(Drain(box), "934");
  EXPECT_EQ(box.TotalDrops().messages, 3u);
  // TakeDrops resets only its own count: the totals still hold messages 1, 2 and 5, or 1 + 2 + 5 =
  // 8 items.
  EXPECT_EQ(box.TotalDrops().items, 8u);
}

TEST(BridgeOutboxThreads, WaitPopHoldsMessagesWhileNotReadyAndWakesOnChange) {
  TOutbox box(4);
  box.Push(Numbered(1));
  std::atomic<bool> ready{false};
  const auto never = [] { return false; };
  TMessage m;
  // While the ready check is false the queued message stays put and the wait ends at its deadline.
  EXPECT_FALSE(box.WaitPop(m, [&] { return ready.load(); }, never, Clock::now() + 20ms));
  // Something else for the publisher to do ends the wait without a message.
  EXPECT_FALSE(box.WaitPop(m, never, [] { return true; }, Clock::now() + 5s));
  // Wake is called after ready is set, so the waiting publisher checks the condition again and
  // takes message 1.
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    ready = true;
    box.Wake();
  });
  EXPECT_TRUE(box.WaitPop(m, [&] { return ready.load(); }, never, Clock::now() + 5s));
  later.join();
  EXPECT_EQ(m.payload, "1");
  box.Close();
  const auto before = Clock::now();
  // The queue is empty by now, so only Close can end this wait before its five-second deadline.
  EXPECT_FALSE(box.WaitPop(m, [] { return true; }, never, Clock::now() + 5s));
  EXPECT_LT(Clock::now() - before, 1s) << "Close wakes a waiting publisher";
}

TEST(BridgeRouting, LinesByReportCode) {
  struct Case {
    const char* line;
    const char* info;
    bool event;
  } cases[] = {
      {"7001VERSION Simulator: 5.0 240826 / 21.1.0", "version", false},
      {"7901;      1000.000;", "7901", false},
      {"7902; $01", "7902", false},
      {"7F22: Timestamp missing: expected 1, found 3", "", true},
      {"7F23; Receive Buffer cleared after buffer overflow", "", true},
      {"7022; Buffer cleared", "", true},
      {"No connection to device. Port closed", "", true},
      {"7015; 12", "", false},
      {"0900;       9999999.99970112368", "", false},
      {"8102;       1.0", "", false},  // lost-data bit on a measurement: still a report
      {"7F2", "", true},                // too short for a code
      {"7F221", "", true},              // five digits are no code
  };
  for (const Case& c : cases) {
    // Info names lines worth keeping as device information: "version" for 7001, or the code itself
    // for 7901 and 7902; event marks error codes, buffer clears, malformed codes and non-report
    // text, while stamps and measurements are neither.
    const TRoute r = RouteLine(c.line);
    EXPECT_EQ(r.info, c.info) << c.line;
    EXPECT_EQ(r.event, c.event) << c.line;
  }
}

TEST(BridgeRouting, RecordFieldsFromTheRecordLayout) {
  // Type is in byte 0, the code in bytes 2 and 3, the length in bytes 4 to 7 and the text from
  // byte 16; the fields are copied in host byte order.
  unsigned char record[512] = {};
  record[0] = 2;
  record[1] = 1;
  const std::uint16_t code = 0x7F22;
  const std::int32_t length = 600;  // longer than the record: cut to what is there
  std::memcpy(record + 2, &code, 2);
  std::memcpy(record + 4, &length, 4);
  std::memcpy(record + 16, "Measurement missing", 19);
  const TRecordView v = ViewRecord(record, sizeof record);
  EXPECT_EQ(v.type, 2);
  EXPECT_EQ(v.code, 0x7F22);
  // The zero-filled rest of the record does not end up in the text, even though the stated length
  // reaches past it.
  EXPECT_EQ(v.text, "Measurement missing");
}

TEST(BridgeBatcher, GathersUpToCountOrAge) {
  const auto t0 = Clock::now();
  // Due when three lines are held or when the oldest has waited 50 ms; the age is counted from the
  // first Add, not the last.
  TBatcher batch("p/reports", 3, 50ms, "\n");
  EXPECT_FALSE(batch.Due(t0));
  batch.Add("a", t0);
  batch.Add("b", t0 + 10ms);
  EXPECT_FALSE(batch.Due(t0 + 40ms));
  EXPECT_TRUE(batch.Due(t0 + 50ms)) << "the first line waited its longest";
  batch.Add("c", t0 + 20ms);
  EXPECT_TRUE(batch.Due(t0 + 20ms)) << "full";
  const TMessage m = batch.Take();
  EXPECT_EQ(m.topic, "p/reports");
  EXPECT_EQ(m.payload, "a\nb\nc");
  EXPECT_EQ(m.items, 3u);
  // Take empties the batch, and an empty batch is never due, however late.
  EXPECT_TRUE(batch.Empty());
  EXPECT_FALSE(batch.Due(t0 + 1s));
  // Unbatched: every report is a message of its own at once.
  TBatcher single("p/records", 1, 0ms, "");
  single.Add(std::string(512, 'x'), t0);
  EXPECT_TRUE(single.Due(t0));
  EXPECT_EQ(single.Take().payload.size(), 512u);
}

TEST(BridgeOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted; else a part of the reason
  } cases[] = {
      {{"DemoData", "--broker", "localhost", "--topic", "lab/vq1"}, nullptr},
      {{"--broker", "localhost"}, "--topic is required"},
      {{"--topic", "p"}, "--broker is required"},
      {{"--broker", "h:0", "--topic", "p"}, "not a broker port: h:0"},
      {{"--broker", "h:http", "--topic", "p"}, "not a broker port: h:http"},
      {{"--broker", "h", "--topic", "lab/#"}, "--topic: a prefix without wildcards"},
      {{"--broker", "h", "--topic", "lab/"}, "--topic: a prefix without wildcards"},
      {{"--broker", "h", "--topic", "p", "--qos", "2"}, "--qos: 2 not in {0,1}"},
      {{"--broker", "h", "--topic", "p", "--qos", "0.5"}, "--qos: 0.5 not in {0,1}"},
      {{"--broker", "h", "--topic", "p", "--batch", "0"}, "--batch: Value 0 not in range"},
      {{"--broker", "h", "--topic", "p", "--queue", "x"}, "--queue"},
      {{"--broker", "h", "--topic", "p", "--cert", "c.pem"}, "--cert and --key go together"},
      {{"--broker", "h", "--topic", "p", "--password", "x"}, "--password needs --username"},
      {{"--broker", "h", "--topic", "p", "--frobnicate"}, "--frobnicate"},
      {{"--broker", "h", "--topic"}, "--topic"},
  };
  for (const Case& c : cases) {
    TBridgeOptions o;
    std::string error;
    const bool ok = ParseBridgeOptions(c.args, o, error);
    // Acceptance must match the case exactly, and a refusal must name its reason somewhere in the
    // error text.
    EXPECT_EQ(ok, c.error == nullptr) << c.args.back() << ": " << error;
    if (c.error != nullptr) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(BridgeOptions, DefaultsAndDerivedSettings) {
  TBridgeOptions o;
  std::string error;
  ASSERT_TRUE(ParseBridgeOptions({"file.txt", "LOOP_FOR_EVER", "--broker", "[::1]:1884", "--topic", "lab/vq1", "--tls",
                                  "--batch-ms", "20"},
                                 o, error))
      << error;
  // The words before the first option are joined with spaces into the connection string.
  EXPECT_EQ(o.connection, "file.txt LOOP_FOR_EVER");
  // The brackets around an IPv6 host are stripped and the port after them is kept.
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.BrokerPort(), 1884);
  EXPECT_EQ(o.batchItems, 1000u) << "--batch-ms alone gathers by time";
  EXPECT_EQ(o.clientId, "vqtool-bridge-lab/vq1");
  TBridgeOptions plain;
  ASSERT_TRUE(ParseBridgeOptions({"--broker", "broker.lab", "--topic", "p", "--tls", "--batch", "10"}, plain, error));
  // With TLS and no port given, the port defaults to 8883.
  EXPECT_EQ(plain.BrokerPort(), 8883);
  EXPECT_EQ(plain.batchAge, 100ms) << "a part-filled batch is not held for ever";
  EXPECT_EQ(plain.qos, 1);
  EXPECT_FALSE(plain.allowCommands) << "a broker is shared: commands only when asked for";
}

}  // namespace
}  // namespace vqtool::bridge
