// A real mosquitto broker on a free loopback port, started by the test with its own
// configuration, and subscribers that record what they receive.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emulators/child_process.hpp"

namespace vq::test::mqtt {

namespace fs = std::filesystem;

// Empty when the tests can run here, else why not.
std::string WhyNoBroker();
// A fresh scratch folder of the test's own.
fs::path ScratchFolder(const std::string& name);
// Runs a shell command line; false when it fails.
bool Shell(const std::string& command);
// Another free loopback port.
std::uint16_t FreePort();

class TBroker {
 public:
  explicit TBroker(fs::path folder) : folder_(std::move(folder)) {}
  ~TBroker() { Stop(); }
  // persistent: the broker keeps its sessions and queued messages over a restart, so that a
  // subscriber that was away when the broker came back misses nothing.
  // extra: configuration lines after the test's plain listener, which then keeps its own
  // settings (further listeners with TLS or a login).
  bool Start(bool persistent, std::string& error, const std::string& extra = "");
  // Ends the broker as its service manager would (it saves its state first).
  void Stop();
  std::uint16_t Port() const { return port_; }

 private:
  fs::path folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<TChildProcess> process_;  // one a start: a process object runs one program
  bool running_ = false;
};

struct TReceived {
  std::string topic;
  std::string payload;
  bool retained = false;
};

std::vector<TReceived> OnTopic(const std::vector<TReceived>& messages, const std::string& topic);

class TSubscriber {
 public:
  // persistentId: a session the broker keeps while the subscriber is away; empty for a clean one.
  TSubscriber(std::uint16_t port, std::vector<std::string> topics, const std::string& persistentId = "");
  ~TSubscriber();
  TSubscriber(const TSubscriber&) = delete;
  TSubscriber& operator=(const TSubscriber&) = delete;

  // Connected and subscribed within the timeout.
  bool Ready(std::chrono::milliseconds timeout);
  bool WaitFor(const std::function<bool(const std::vector<TReceived>&)>& done, std::chrono::milliseconds timeout);
  std::vector<TReceived> Messages();
  std::vector<TReceived> On(const std::string& topic) { return OnTopic(Messages(), topic); }
  void Publish(const std::string& topic, const std::string& payload, bool retain = false);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);

  const std::vector<std::string> topics_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;  // guards received_, subscribed_
  std::condition_variable changed_;
  std::vector<TReceived> received_;
  bool subscribed_ = false;
};

// The peak resident memory (VmHWM) in bytes of the one running process whose command line
// holds `argument`; -1 when there is none.
long long PeakMemoryOfProcessWith(const std::string& argument);

// Report lines of the messages on a topic, batches split at their newlines.
std::vector<std::string> Lines(const std::vector<TReceived>& messages);

}  // namespace vq::test::mqtt
