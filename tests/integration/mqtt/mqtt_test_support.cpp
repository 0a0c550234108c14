/*
 * Runs a mosquitto broker as a child process on a loopback port with a generated configuration,
 * and connects libmosquitto clients that subscribe and record what they receive. TBroker::Start
 * writes the config, log and pid file into a scratch folder, launches the broker and probes with a
 * throwaway client until a connect succeeds. Stop signals the pid from the pid file and kills the
 * child if that does not end it. TSubscriber runs the library's network thread, subscribes from
 * its connect callback, and hands messages to test threads through a mutex and condition variable.
 */
#include "mqtt_test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <sstream>
#include <thread>

#include "emulators/free_port.hpp"
#include "platform/socket.hpp"

namespace vq::test::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// Pairs the library's global init with its cleanup; as the static inside InitOnce it is built on
// first use and destroyed at program exit.
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
  ~LibraryInit() { mosquitto_lib_cleanup(); }
};

// Called before every mosquitto_new; the language initialises the static exactly once, even when
// several threads call this.
void InitOnce() { static LibraryInit init; }

// The broker is up once a client gets its acknowledgement of a connect.
bool Answers(std::uint16_t port) {
  InitOnce();
  // A clean-session probe with no user data, created and destroyed on each call so a failed
  // attempt leaves no client behind.
  mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
  const bool ok = mosquitto_connect(probe, "127.0.0.1", port, 5) == MOSQ_ERR_SUCCESS;
  if (ok) mosquitto_disconnect(probe);
  mosquitto_destroy(probe);
  return ok;
}

}  // namespace

std::uint16_t FreePort() { return vq::test::FreeLoopbackPort(); }

// Output is discarded; any non-zero status from std::system, including a shell that could not
// start, counts as failure.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string WhyNoBroker() {
  // The broker path is rejected when empty, when it contains NOTFOUND, or when no file exists
  // there; an empty return means the tests can run.
  const std::string broker = VQ_MOSQUITTO_BROKER;
  if (broker.empty() || broker.find("NOTFOUND") != std::string::npos || !fs::exists(broker))
    return "no mosquitto broker on this machine (Debian package mosquitto; `make test` installs it)";
  return "";
}

fs::path ScratchFolder(const std::string& name) {
  // VQ_TEST_TMP, when set, replaces the system temp directory as the root; name "restart" gives
  // <root>/mqtt-restart.
  const char* root = std::getenv("VQ_TEST_TMP");
  fs::path folder = fs::path(root != nullptr ? root : fs::temp_directory_path().string()) / ("mqtt-" + name);
  std::error_code ec;
  // Clearing first keeps a pid file, log or persistence store from an earlier run out of this one;
  // the error is ignored because the folder may not exist yet.
  fs::remove_all(folder, ec);
  // Unlike the calls around it, this one has no error_code and throws on failure.
  fs::create_directories(folder);
  // A broker started as root runs as its own user and still writes its files here.
  fs::permissions(folder, fs::perms::all, ec);
  return folder;
}

bool TBroker::Start(bool persistent, std::string& error, const std::string& extra) {
  // A port chosen once is kept, so a Start after Stop reuses it and persistent clients reconnect
  // to the same address.
  if (port_ == 0) port_ = FreePort();
  if (port_ == 0) {
    error = "no free loopback port";
    return false;
  }
  const fs::path config = folder_ / "mosquitto.conf";
  {
    std::ofstream out(config);
    // Written before any listener line, and only when extra configuration follows.
    if (!extra.empty()) out << "per_listener_settings true\n";
    out << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence " << (persistent ? "true" : "false") << "\n"
        << "persistence_location " << folder_.string() << "/\n"
        << "pid_file " << (folder_ / "mosquitto.pid").string() << "\n"
        // A persistent subscriber away over a restart gets everything queued meanwhile.
        << "max_queued_messages 0\n"
        << "log_dest file " << (folder_ / "mosquitto.log").string() << "\n"
        << extra;
  }
  // A new process object on each Start lets a stopped broker be started again.
  process_ = std::make_unique<TChildProcess>();
  if (!process_->Start({VQ_MOSQUITTO_BROKER, "-c", config.string()}, error)) return false;
  // Set before the readiness wait, so Stop, also from the destructor, still ends a broker that
  // started but never answered.
  running_ = true;
  // Each round tries a connect, then waits up to 50 ms on the child; a true from Wait ends the
  // loop before the 10 seconds are up.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (Answers(port_)) return true;
    if (process_->Wait(50)) break;
  }
  // The broker's own log goes into the error so the test output shows what the broker reported.
  std::ifstream log(folder_ / "mosquitto.log");
  std::stringstream text;
  text << log.rdbuf();
  error = "the broker did not come up on port " + std::to_string(port_) + ":\n" + text.str();
  return false;
}

void TBroker::Stop() {
  if (!running_) return;
  running_ = false;
  // The pid comes from the broker's pid file; SIGTERM lets it save its persistence store before
  // exiting.
  std::ifstream pidFile(folder_ / "mosquitto.pid");
  long pid = 0;
  if (pidFile >> pid && pid > 0) {
    const std::string command = "kill -TERM " + std::to_string(pid);
    // Up to 10 s for that exit; a missing pid file, a failed kill or a timeout falls through to
    // killing the child.
    if (std::system(command.c_str()) == 0 && process_->Wait(10000)) return;
  }
  process_->Kill();
}

TSubscriber::TSubscriber(std::uint16_t port, std::vector<std::string> topics, const std::string& persistentId)
    : topics_(std::move(topics)) {
  InitOnce();
  // An empty id gets a library-chosen id and a clean session; a given id is used with
  // clean_session false so the broker keeps the session. this becomes the callbacks' user data.
  client_ = mosquitto_new(persistentId.empty() ? nullptr : persistentId.c_str(), persistentId.empty(), this);
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_subscribe_callback_set(client_, OnSubscribe);
  mosquitto_message_callback_set(client_, OnMessage);
  // Retries every second with no backoff, so after a broker restart the client comes back quickly.
  mosquitto_reconnect_delay_set(client_, 1, 1, false);
  // The async connect returns at once; the network thread started next connects and runs every
  // callback, so Ready must succeed before relying on the subscription.
  mosquitto_connect_async(client_, "127.0.0.1", port, 10);
  mosquitto_loop_start(client_);
}

TSubscriber::~TSubscriber() {
  // Disconnect first so the network loop ends; the non-forced loop_stop then joins the thread
  // before the client is destroyed.
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void TSubscriber::OnConnect(mosquitto* client, void* self, int rc) {
  if (rc != 0) return;
  // Subscribing here, not in the constructor, renews the subscriptions after every reconnect; each
  // uses QoS 1.
  for (const std::string& t : static_cast<TSubscriber*>(self)->topics_) mosquitto_subscribe(client, nullptr, t.c_str(), 1);
}

void TSubscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<TSubscriber*>(self);
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    // Set on the first acknowledgement, whichever topic it is for.
    s->subscribed_ = true;
  }
  s->changed_.notify_all();
}

void TSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<TSubscriber*>(self);
  {
    std::lock_guard<std::mutex> lock(s->mutex_);
    // The payload is copied with its explicit length, so zero bytes inside it are kept; the retain
    // flag is recorded too.
    s->received_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)), m->retain});
  }
  s->changed_.notify_all();
}

bool TSubscriber::Ready(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wakeups and returns true at once when already
  // subscribed.
  return changed_.wait_for(lock, timeout, [&] { return subscribed_; });
}

bool TSubscriber::WaitFor(const std::function<bool(const std::vector<TReceived>&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // done is evaluated under mutex_ after each notification, so it sees a consistent vector; it
  // must not call Messages or anything else that takes mutex_.
  return changed_.wait_for(lock, timeout, [&] { return done(received_); });
}

std::vector<TReceived> TSubscriber::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so callers can inspect it while the network thread keeps appending.
  return received_;
}

std::vector<TReceived> OnTopic(const std::vector<TReceived>& messages, const std::string& topic) {
  std::vector<TReceived> out;
  for (const TReceived& r : messages)
    if (r.topic == topic) out.push_back(r);
  return out;
}

void TSubscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  // QoS 1 on the subscriber's own connection; the call's result is not checked.
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

long long PeakMemoryOfProcessWith(const std::string& argument) {
  long long found = -1;
  std::error_code ec;
  // The error_code keeps the walk from throwing; entries with no readable cmdline give an empty
  // command line.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // cmdline separates arguments with NULs; as spaces, an argument containing a space or spanning
    // two arguments can match.
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (args.find(argument) == std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) found = std::atoll(line.c_str() + 6) * 1024;
  }
  return found;
}

std::vector<std::string> Lines(const std::vector<TReceived>& messages) {
  std::vector<std::string> lines;
  for (const TReceived& m : messages) {
    // getline drops each newline and a trailing one adds no empty line, so payload "a\nb\n" gives
    // "a" and "b".
    std::stringstream s(m.payload);
    std::string line;
    while (std::getline(s, line)) lines.push_back(line);
  }
  return lines;
}

}  // namespace vq::test::mqtt
