// `vqtool bridge mqtt` as a program of its own between a source (a replay or the simulator)
// and a real mosquitto broker, read by subscribers in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <fstream>
#include <set>

#include "emulators/child_process.hpp"
#include "mqtt_test_support.hpp"
#include "platform/socket.hpp"

namespace vq::test::mqtt {
namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_BROKER()                           \
  do {                                                  \
    if (const std::string why = WhyNoBroker(); !why.empty()) FAIL() << why; \
  } while (0)

class MqttBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_BROKER();
    folder_ = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    broker_ = std::make_unique<TBroker>(folder_);
    std::string error;
    const std::string extra = ExtraConfig(error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(broker_->Start(Persistent(), error, extra)) << error;
  }
  virtual bool Persistent() const { return false; }
  // Listeners beside the plain one; error set when they cannot be made here.
  virtual std::string ExtraConfig(std::string&) { return ""; }

  std::string Broker() const { return "127.0.0.1:" + std::to_string(broker_->Port()); }

  // A report recording that the library replays line by line. The first line is a time stamp,
  // so that the replay runs at once instead of 200 ms a line.
  std::string Replay(const std::vector<std::string>& lines) {
    const fs::path file = folder_ / "source_VQ_ReportData.txt";
    std::ofstream out(file, std::ios::binary);
    for (const std::string& l : lines) out << l << "\r\n";
    return file.string();
  }

  static std::vector<std::string> Measurements(int count, const char* code = "0300") {
    std::vector<std::string> lines;
    char line[64];
    for (int i = 0; i < count; ++i) {
      std::snprintf(line, sizeof line, "%s;%26s", code, (std::to_string(i) + ".000").c_str());
      lines.emplace_back(line);
    }
    return lines;
  }

  void StartBridge(TChildProcess& bridge, const std::string& source, std::vector<std::string> options) {
    std::vector<std::string> argv{VQ_TOOL, "bridge", "mqtt", source, "--broker", Broker(), "--topic", Prefix()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string error;
    ASSERT_TRUE(bridge.Start(argv, error)) << error;
  }

  std::string Prefix() const { return "lab/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  std::string Topic(const std::string& below) const { return Prefix() + "/" + below; }

  fs::path folder_;
  std::unique_ptr<TBroker> broker_;
};

// The number a measurement line of Measurements() carries, or -1.
int Sequence(const std::string& line) {
  if (line.rfind("0300;", 0) != 0) return -1;
  return std::atoi(line.c_str() + 5);
}

bool HasLine(const std::vector<TReceived>& messages, const std::string& topic, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const TReceived& m) { return m.topic == topic && m.payload.rfind(prefix, 0) == 0; });
}

TEST_F(MqttBridge, EveryLineOfAReplayArrivesOnceAndInOrder) {
  std::vector<std::string> lines{"7015; 1", "7001VERSION Test card 1.0 / 21.1.0"};
  for (const std::string& m : Measurements(1500)) lines.push_back(m);
  lines.insert(lines.begin() + 700, "7F22: Measurement missing: expected 10, found 9");
  const std::string replay = Replay(lines);
  struct Case {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {{"unbatched", {}}, {"batched by count", {"--batch", "64"}}, {"batched by time", {"--batch-ms", "5"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSubscriber subscriber(broker_->Port(), {Topic("reports"), Topic("events")});
    ASSERT_TRUE(subscriber.Ready(5s));
    TChildProcess bridge;
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--qos", "1"});
    StartBridge(bridge, replay, options);
    ASSERT_TRUE(bridge.Wait(60000)) << "the bridge did not end with its replay";
    EXPECT_EQ(bridge.ExitCode(), 0);
    // The bridge ends once the broker has acknowledged everything; delivery to us follows.
    subscriber.WaitFor([&](const auto& m) { return Lines(OnTopic(m, Topic("reports"))).size() >= lines.size(); }, 10s);
    EXPECT_EQ(Lines(subscriber.On(Topic("reports"))), lines);
    const auto events = subscriber.On(Topic("events"));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].payload, lines[700]) << "a data-flow report is an event too";
  }
}

TEST_F(MqttBridge, RecordsArriveAsBinaryPayloads) {
  std::vector<std::string> lines{"7015; 1", "7001VERSION Test card 1.0", "7F22: Measurement missing: expected 10, found 9"};
  for (const std::string& m : Measurements(5)) lines.push_back(m);
  TSubscriber subscriber(broker_->Port(), {Topic("records"), Topic("events"), Topic("info/version")});
  ASSERT_TRUE(subscriber.Ready(5s));
  TChildProcess bridge;
  StartBridge(bridge, Replay(lines), {"--records", "--batch", "4"});
  ASSERT_TRUE(bridge.Wait(30000));
  EXPECT_EQ(bridge.ExitCode(), 0);
  subscriber.WaitFor([](const auto& m) { return m.size() >= 7; }, 5s);
  std::vector<int> codes;
  for (const TReceived& m : subscriber.On(Topic("records"))) {
    ASSERT_EQ(m.payload.size() % 512, 0u) << "whole records only";
    for (std::size_t at = 0; at < m.payload.size(); at += 512) {
      std::uint16_t code = 0;
      std::memcpy(&code, m.payload.data() + at + 2, 2);
      codes.push_back(m.payload[at] == 1 ? -1 : code);  // type 1: the error record of the replay's end
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{0x7015, 0x7001, 0x7F22, 0x0300, 0x0300, 0x0300, 0x0300, 0x0300, -1}));
  const auto version = subscriber.On(Topic("info/version"));
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0].payload, "7001: VERSION Test card 1.0");
  const auto events = subscriber.On(Topic("events"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].payload, "7F22: Measurement missing: expected 10, found 9");
  EXPECT_EQ(events[1].payload.rfind("error ", 0), 0u) << events[1].payload;
}

TEST_F(MqttBridge, RetainedInfoWaitsForALateSubscriber) {
  std::vector<std::string> lines{"7015; 1", "7001VERSION Test card 1.0 / 21.1.0", "7901;         1.000;",
                                 "7902; first"};
  for (const std::string& m : Measurements(20)) lines.push_back(m);
  lines.push_back("7901;         2.000;");  // the latest calibration wins
  TChildProcess bridge;
  StartBridge(bridge, Replay(lines), {});
  ASSERT_TRUE(bridge.Wait(30000));
  ASSERT_EQ(bridge.ExitCode(), 0);

  TSubscriber late(broker_->Port(), {Topic("info/#"), Topic("status")});
  ASSERT_TRUE(late.Ready(5s));
  ASSERT_TRUE(late.WaitFor([](const auto& m) { return m.size() >= 4; }, 5s));
  std::map<std::string, std::string> retained;
  for (const TReceived& m : late.Messages()) {
    EXPECT_TRUE(m.retained) << m.topic;
    retained[m.topic] = m.payload;
  }
  EXPECT_EQ(retained[Topic("info/version")], lines[1]);
  EXPECT_EQ(retained[Topic("info/7901")], "7901;         2.000;");
  EXPECT_EQ(retained[Topic("info/7902")], "7902; first");
  EXPECT_EQ(retained[Topic("status")], "offline") << "a bridge that ended says so";
}

TEST_F(MqttBridge, CommandsRunOnlyWhenAllowed) {
  // The simulator at its default 1 s; command 23 switches it to 10 ms, which it confirms with
  // a 7020 report.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    TSubscriber subscriber(broker_->Port(), {Topic("#")});
    ASSERT_TRUE(subscriber.Ready(5s));
    TChildProcess bridge;
    std::vector<std::string> options{"--seconds", "20"};
    if (allowed) options.push_back("--allow-commands");
    StartBridge(bridge, "DemoData", options);
    ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("reports"), "7015"); }, 10s));
    subscriber.Publish(Topic("cmd"), "23");
    subscriber.Publish(Topic("cmd"), "not hex");
    const bool switched =
        subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("reports"), "7020"); }, allowed ? 10s : 3s);
    EXPECT_EQ(switched, allowed);
    const auto results = subscriber.On(Topic("cmd/result"));
    if (allowed) {
      ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return OnTopic(m, Topic("cmd/result")).size() >= 2; }, 5s));
      const auto answers = subscriber.On(Topic("cmd/result"));
      EXPECT_EQ(answers[0].payload, "OK 23");
      EXPECT_EQ(answers[1].payload.rfind("INVALID", 0), 0u) << answers[1].payload;
    } else {
      EXPECT_TRUE(results.empty()) << results[0].payload;
    }
    bridge.Kill();
  }
}

// A command someone left retained on the broker would run again at every start of the bridge,
// and a huge one would take the bridge's memory: the first is answered and not run, a long one
// is answered without being kept, a huge one never reaches the bridge (the broker drops what
// exceeds the bridge's packet size); a command published as meant still runs.
TEST_F(MqttBridge, RetainedLongAndHugeCommandsAreNotRun) {
  TSubscriber subscriber(broker_->Port(), {Topic("reports"), Topic("cmd/result")});
  ASSERT_TRUE(subscriber.Ready(5s));
  TSubscriber sender(broker_->Port(), {Topic("cmd")});
  ASSERT_TRUE(sender.Ready(5s));
  sender.Publish(Topic("cmd"), "23", true);
  ASSERT_TRUE(sender.WaitFor([](const auto& m) { return !m.empty(); }, 5s)) << "the broker has the retained command";
  TChildProcess bridge;
  StartBridge(bridge, "DemoData", {"--seconds", "60", "--allow-commands"});
  const auto results = [&](std::size_t n) {
    return [&, n](const auto& m) { return OnTopic(m, Topic("cmd/result")).size() >= n; };
  };
  ASSERT_TRUE(subscriber.WaitFor(results(1), 10s));
  EXPECT_EQ(subscriber.On(Topic("cmd/result"))[0].payload.rfind("IGNORED retained: 23", 0), 0u)
      << subscriber.On(Topic("cmd/result"))[0].payload;
  EXPECT_FALSE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("reports"), "7020"); }, 2500ms))
      << "the retained command ran";

  std::string longCommand;
  while (longCommand.size() < 10000) longCommand += "23 ";
  sender.Publish(Topic("cmd"), longCommand);
  ASSERT_TRUE(subscriber.WaitFor(results(2), 10s));
  EXPECT_EQ(subscriber.On(Topic("cmd/result"))[1].payload,
            "INVALID: a command message of " + std::to_string(longCommand.size()) + " bytes; at most 4096 are taken");

  // Compared with the peak before it, so that a sanitizer's own memory does not count.
  const long long before = PeakMemoryOfProcessWith("--topic " + Prefix() + " ");
  ASSERT_GT(before, 0);
  const std::size_t huge = 64u << 20;
  sender.Publish(Topic("cmd"), std::string(huge, '2'));
  sender.Publish(Topic("cmd"), "23");
  ASSERT_TRUE(subscriber.WaitFor(results(3), 30s));
  EXPECT_TRUE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("reports"), "7020"); }, 10s));
  const auto answers = subscriber.On(Topic("cmd/result"));
  EXPECT_EQ(answers[2].payload, "OK 23") << "the huge command reached the bridge";
  const long long peak = PeakMemoryOfProcessWith("--topic " + Prefix() + " ");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak - before, static_cast<long long>(huge / 2))
      << "growth of the bridge's peak resident memory (from " << before << " to " << peak << " bytes)";
  bridge.Kill();
}

// A source that closed for good (here a data server that went away) is no bridge to keep
// "online": the bridge says why, marks itself offline and ends with its own exit status, for
// a supervisor to start it again.
TEST_F(MqttBridge, SourceClosedForGoodEndsTheBridgeAsAFailure) {
  TChildProcess server;
  const std::uint16_t port = FreePort();
  std::string error;
  ASSERT_TRUE(server.Start({VQ_TOOL, "serve", "DemoData", "--port", std::to_string(port)}, error)) << error;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.Output().find("PORT") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(server.Output().find("PORT"), std::string::npos) << "the data server did not start";
  TSubscriber subscriber(broker_->Port(), {Topic("reports"), Topic("events"), Topic("status")});
  ASSERT_TRUE(subscriber.Ready(5s));
  TChildProcess bridge;
  StartBridge(bridge, "TCP:127.0.0.1:" + std::to_string(port), {});
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("reports"), "7015"); }, 15s));
  server.Kill();
  ASSERT_TRUE(bridge.Wait(60000)) << "the bridge stays on a closed source";
  EXPECT_EQ(bridge.ExitCode(), 4);
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("status"), "offline"); }, 5s));
  const auto events = subscriber.On(Topic("events"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload.rfind("bridge: the source closed for good (error ", 0), 0u) << events.back().payload;
  EXPECT_EQ(subscriber.On(Topic("status")).back().payload, "offline");
}

TEST_F(MqttBridge, LastWillMarksAKilledBridgeOffline) {
  TSubscriber subscriber(broker_->Port(), {Topic("status")});
  ASSERT_TRUE(subscriber.Ready(5s));
  TChildProcess bridge;
  StartBridge(bridge, "DemoData", {"--seconds", "60"});
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("status"), "online"); }, 10s));
  bridge.Kill();
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("status"), "offline"); }, 10s));
  TSubscriber late(broker_->Port(), {Topic("status")});
  ASSERT_TRUE(late.WaitFor([](const auto& m) { return !m.empty(); }, 5s));
  EXPECT_EQ(late.Messages()[0].payload, "offline");
  EXPECT_TRUE(late.Messages()[0].retained);
}

// A refused connect is tried again; a broker of the MQTT 3.1.1 generation refuses a connect in
// MQTT 5 with "unacceptable protocol version" and closes: the bridge connects again in 3.1.1 and
// publishes. A stand-in broker of a few lines plays both, as mosquitto here speaks MQTT 5.
TEST(MqttBridgeOlderBroker, RefusedConnectsAreTriedAgainAndMqtt311IsSpokenWhereMqtt5IsNot) {
  vq::platform::TcpListener listener;
  ASSERT_EQ(listener.Listen("127.0.0.1", 0), 0);
  TChildProcess bridge;
  std::string error;
  ASSERT_TRUE(bridge.Start({VQ_TOOL, "bridge", "mqtt", "DemoData", "--broker",
                            "127.0.0.1:" + std::to_string(listener.Port()), "--topic", "lab/older", "--seconds", "30"},
                           error))
      << error;
  std::vector<int> levels;
  std::string published;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && published.find("online") == std::string::npos) {
    std::unique_ptr<vq::platform::TcpConnection> connection;
    ASSERT_EQ(listener.Accept(connection, 10000), 0);
    ASSERT_NE(connection, nullptr) << "the bridge did not connect again";
    // CONNECT: type, remaining length (one byte for the bridge's), name "MQTT", level.
    unsigned char head[9] = {};
    std::size_t got = 0;
    for (std::size_t n = 0; got < sizeof head; got += n)
      if (connection->Read(head + got, sizeof head - got, n, 5000) != 0 || n == 0) break;
    ASSERT_EQ(got, sizeof head);
    ASSERT_EQ(head[0], 0x10);
    levels.push_back(head[8]);
    const unsigned char notAuthorized[] = {0x20, 0x03, 0x00, 0x87, 0x00};  // MQTT 5 form
    const unsigned char olderProtocol[] = {0x20, 0x02, 0x00, 0x01};         // MQTT 3.1.1 form
    const unsigned char accepted[] = {0x20, 0x02, 0x00, 0x00};
    if (head[8] != 4) {
      if (levels.size() == 1) connection->WriteAll(notAuthorized, sizeof notAuthorized, 5000);
      else connection->WriteAll(olderProtocol, sizeof olderProtocol, 5000);
      continue;
    }
    connection->WriteAll(accepted, sizeof accepted, 5000);
    char chunk[1024];
    for (std::size_t n = 0; published.find("online") == std::string::npos && std::chrono::steady_clock::now() < end;) {
      if (connection->Read(chunk, sizeof chunk, n, 1000) != 0) break;
      published.append(chunk, n);
    }
  }
  EXPECT_EQ(levels, (std::vector<int>{5, 5, 4}));
  EXPECT_NE(published.find("lab/older/status"), std::string::npos);
  EXPECT_NE(published.find("online"), std::string::npos);
  bridge.Kill();
}

// A second listener that wants TLS and a login, as a shared broker would; the test reads on
// the plain one.
class MqttBridgeTls : public MqttBridge {
 protected:
  std::string ExtraConfig(std::string& error) override {
    const std::string f = folder_.string();
    const bool made =
        Shell("printf 'subjectAltName=IP:127.0.0.1\\n' > " + f + "/san.ext") &&
        Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vq-test-ca -keyout " + f + "/ca.key -out " +
              f + "/ca.pem") &&
        Shell("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + f + "/server.key -out " + f +
              "/server.csr") &&
        Shell("openssl x509 -req -days 2 -in " + f + "/server.csr -CA " + f + "/ca.pem -CAkey " + f +
              "/ca.key -CAcreateserial -extfile " + f + "/san.ext -out " + f + "/server.pem") &&
        Shell("mosquitto_passwd -c -b " + f + "/passwords vq secret");
    if (!made) {
      error = "openssl or mosquitto_passwd is missing here";
      return "";
    }
    for (const char* file : {"server.key", "server.pem", "ca.pem", "passwords"})
      fs::permissions(folder_ / file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    tlsPort_ = FreePort();
    return "listener " + std::to_string(tlsPort_) + " 127.0.0.1\nallow_anonymous false\npassword_file " + f +
           "/passwords\ncafile " + f + "/ca.pem\ncertfile " + f + "/server.pem\nkeyfile " + f + "/server.key\n";
  }
  std::uint16_t tlsPort_ = 0;
};

TEST_F(MqttBridgeTls, PublishesOverTlsWithALoginAndIsRefusedWithAWrongOne) {
  for (const char* password : {"secret", "wrong"}) {
    SCOPED_TRACE(password);
    TSubscriber subscriber(broker_->Port(), {Topic("#")});
    ASSERT_TRUE(subscriber.Ready(5s));
    TChildProcess bridge;
    std::string error;
    ASSERT_TRUE(bridge.Start({VQ_TOOL, "bridge", "mqtt", "DemoData", "--broker", "127.0.0.1:" + std::to_string(tlsPort_),
                              "--topic", Prefix(), "--tls", "--cafile", (folder_ / "ca.pem").string(), "--username",
                              "vq", "--password", password, "--seconds", "30"},
                             error))
        << error;
    const bool arrived = subscriber.WaitFor([&](const auto& m) { return HasLine(m, Topic("reports"), "7015"); },
                                            std::string(password) == "secret" ? 10s : 3s);
    EXPECT_EQ(arrived, std::string(password) == "secret");
    EXPECT_FALSE(bridge.Wait(0)) << "a refused login is tried again, not given up";
    bridge.Kill();
  }
}

// The broker keeps its sessions over the restart, so that the test's subscriber misses nothing
// that reached the broker while it was reconnecting itself: what is missing is the bridge's.
// The bridge's poll, publisher and network threads all work through the restart, so these
// run in the thread sanitizer job too.
class MqttBridgeThreads : public MqttBridge {
 protected:
  bool Persistent() const override { return true; }

  // Runs a paced replay of `count` measurements (100 a second) through a broker restart
  // that keeps the broker away for `away`; returns the measurements' numbers in arrival order.
  std::vector<int> RunThroughRestart(int count, std::vector<std::string> options, std::vector<TReceived>& events) {
    std::vector<std::string> lines{"7015; 1"};
    for (const std::string& m : Measurements(count)) lines.push_back(m);
    TSubscriber subscriber(broker_->Port(), {Topic("reports"), Topic("events")}, "restart-subscriber");
    EXPECT_TRUE(subscriber.Ready(5s));
    TChildProcess bridge;
    options.insert(options.end(), {"--qos", "1"});
    StartBridge(bridge, Replay(lines) + " WAIT_INTERVAL", options);
    auto seen = [&](int n) {
      return [&, n](const auto& m) {
        const auto received = Lines(OnTopic(m, Topic("reports")));
        return std::any_of(received.begin(), received.end(), [n](const std::string& l) { return Sequence(l) >= n; });
      };
    };
    EXPECT_TRUE(subscriber.WaitFor(seen(count / 5), 30s));
    broker_->Stop();
    std::this_thread::sleep_for(1500ms);
    std::string error;
    EXPECT_TRUE(broker_->Start(true, error)) << error;
    EXPECT_TRUE(bridge.Wait(60000)) << "the bridge did not end with its replay";
    EXPECT_EQ(bridge.ExitCode(), 0);
    subscriber.WaitFor(seen(count - 1), 15s);
    std::this_thread::sleep_for(200ms);  // an event published after the last line
    events = subscriber.On(Topic("events"));
    std::vector<int> numbers;
    for (const std::string& l : Lines(subscriber.On(Topic("reports"))))
      if (Sequence(l) >= 0) numbers.push_back(Sequence(l));
    return numbers;
  }
};

// First arrivals in order; a message the old broker took but did not acknowledge before it
// went may come twice (QoS 1 is at least once), never out of order.
void ExpectOrdered(const std::vector<int>& numbers, std::set<int>& unique) {
  int last = -1;
  for (int n : numbers) {
    if (unique.insert(n).second) {
      EXPECT_GT(n, last) << "out of order";
      last = n;
    }
  }
}

TEST_F(MqttBridgeThreads, BrokerRestartLosesNothingWithinTheQueueBound) {
  std::vector<TReceived> events;
  const std::vector<int> numbers = RunThroughRestart(500, {}, events);
  std::set<int> unique;
  ExpectOrdered(numbers, unique);
  EXPECT_EQ(unique.size(), 500u);
  EXPECT_EQ(*unique.rbegin(), 499);
  for (const TReceived& e : events) EXPECT_EQ(e.payload.find("dropped"), std::string::npos) << e.payload;
}

TEST_F(MqttBridgeThreads, BrokerRestartDropsBeyondTheQueueBoundAndReportsThem) {
  std::vector<TReceived> events;
  const std::vector<int> numbers = RunThroughRestart(500, {"--queue", "20"}, events);
  std::set<int> unique;
  ExpectOrdered(numbers, unique);
  const auto drop = std::find_if(events.begin(), events.end(),
                                 [](const TReceived& e) { return e.payload.find("dropped") != std::string::npos; });
  ASSERT_NE(drop, events.end()) << "a drop is never silent";
  // "bridge: N messages (M reports) dropped, ..."
  const auto open = drop->payload.find('(');
  ASSERT_NE(open, std::string::npos) << drop->payload;
  const int dropped = std::atoi(drop->payload.c_str() + open + 1);
  EXPECT_GT(dropped, 0);
  // Every report either reached the subscriber or was counted; the 7015 line came first.
  EXPECT_EQ(unique.size() + static_cast<std::size_t>(dropped), 500u) << drop->payload;
  EXPECT_EQ(*unique.rbegin(), 499) << "the newest reports are kept";
}

}  // namespace
}  // namespace vq::test::mqtt
