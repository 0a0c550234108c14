#include "bridge/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/mqtt_link.hpp"
#include "bridge/outbox.hpp"
#include "bridge/routing.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// A poll that found nothing waits this long: well below the fastest card's 1 ms interval
// once the library's own buffer is counted, and idle enough between reports.
constexpr auto kIdleWait = std::chrono::milliseconds(1);
// Commands waiting for the poll thread; a flood beyond is answered as refused. The link takes
// none longer than kMaxCommandText, which bounds the inbox's bytes too.
constexpr std::size_t kCommandQueue = 64;
// The bridge's exit status when its source closed for good (its data server went away, or the
// library closed it after a failure it does not recover from): a failure, for a supervisor to
// start the bridge again, which opens the source anew. 3 is vqtool's for a missing library.
constexpr int kExitSourceClosed = 4;
constexpr int32_t kResultServerDown = 4;

// Commands from the broker, filled on the network thread, emptied by the poll thread.
class TCommandInbox {
 public:
  // False when the inbox is full.
  bool Push(std::string payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kCommandQueue) return false;
    queue_.push_back(std::move(payload));
    return true;
  }
  bool Pop(std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    payload = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;  // guards queue_
  std::deque<std::string> queue_;
};

class TBridge {
 public:
  TBridge(VqApi& api, const TBridgeOptions& o)
      : api_(api),
        options_(o),
        outbox_(o.queue),
        link_(o, outbox_),
        batch_(Topic(o.records ? kRecords : kReports), o.batchItems, o.batchAge, o.records ? "" : "\n") {}

  int Run();

 private:
  std::string Topic(const char* below) const { return options_.prefix + "/" + below; }
  void Event(const std::string& text) { outbox_.Push({Topic(kEvents), text, false, 1}); }
  bool Open();
  // Reads one report; false when there was none.
  bool PollLine(Clock::time_point now, int32_t& result);
  bool PollRecord(Clock::time_point now, int32_t& result);
  void SendCommand(const std::string& hexText, bool answer);
  void Flush(Clock::time_point now, bool all);
  // An error came: true when it closed the source, which then stays closed.
  bool SourceClosed(int32_t result);

  VqApi& api_;
  const TBridgeOptions options_;
  TOutbox outbox_;
  // Filled by the link's network thread: it outlives the link.
  TCommandInbox commands_;
  TMqttLink link_;
  TBatcher batch_;
  // A replay's end closes it, as planned; only a live source's close is a failure.
  bool replay_ = false;
  std::string lastError_;
};

bool TBridge::Open() {
  char buf[VQ_TEXT_BUFFER_SIZE] = {};
  std::snprintf(buf, sizeof buf, "%s", options_.connection.c_str());
  if (api_.Multi_OpenConnection(0, buf, 0) == 1) return true;
  std::fprintf(stderr, "vqtool bridge: cannot open '%s': %.1024s\n", options_.connection.c_str(), buf);
  return false;
}

void TBridge::SendCommand(const std::string& hexText, bool answer) {
  std::string bytes;
  std::string result;
  if (!ParseHexBytes(hexText, bytes) || bytes.empty() || bytes.size() >= VQ_TEXT_BUFFER_SIZE) {
    result = "INVALID: not a command in hexadecimal: " + hexText.substr(0, 200);
  } else {
    char buf[VQ_TEXT_BUFFER_SIZE] = {};
    std::memcpy(buf, bytes.data(), bytes.size());
    const int32_t r = api_.Multi_SendCommand(0, buf, static_cast<int32_t>(bytes.size()));
    buf[VQ_TEXT_BUFFER_SIZE - 1] = '\0';
    const std::string hex = HexText(bytes);
    result = r == 1 ? "OK " + hex : "REFUSED " + std::to_string(r) + " " + hex + ": " + buf;
  }
  std::fprintf(stderr, "vqtool bridge: command %s\n", result.c_str());
  if (answer) outbox_.Push({Topic(kCommandResults), result, false, 1});
}

void TBridge::Flush(Clock::time_point now, bool all) {
  if (all ? !batch_.Empty() : batch_.Due(now)) outbox_.Push(batch_.Take());
}

bool TBridge::PollLine(Clock::time_point now, int32_t& result) {
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  result = api_.Multi_GetReport(0, line);
  line[VQ_TEXT_BUFFER_SIZE] = '\0';
  if (line[0] == '\0') return false;
  const std::string_view text(line);
  if (result != 1 && result != 6) {
    lastError_ = "error " + std::to_string(result) + ": " + std::string(text);
    Event(lastError_);
    return true;
  }
  // A report that is also an event or info goes out after the reports before it.
  const TRoute route = RouteLine(text);
  batch_.Add(text, now);
  if (!route.info.empty() || route.event) Flush(now, true);
  if (!route.info.empty()) link_.SetInfo(route.info, std::string(text));
  if (route.event) Event(std::string(text));
  return true;
}

bool TBridge::PollRecord(Clock::time_point now, int32_t& result) {
  unsigned char record[VQ_REPORT_STRUCT_SIZE] = {};
  result = api_.Multi_GetReportStruct(0, record);
  const TRecordView v = ViewRecord(record, sizeof record);
  if (v.type == 0) return false;
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(v.code));
  const TRoute route = v.type == 1 ? RouteCode(-1) : RouteCode(v.code);
  batch_.Add(std::string_view(reinterpret_cast<const char*>(record), sizeof record), now);
  if (!route.info.empty() || route.event) Flush(now, true);
  // The version is text; calibration and FHR records keep their binary form.
  if (route.info == "version") link_.SetInfo(route.info, std::string(code) + ": " + v.text);
  else if (!route.info.empty())
    link_.SetInfo(route.info, std::string(reinterpret_cast<const char*>(record), sizeof record));
  if (v.type == 1) {
    lastError_ = "error " + std::to_string(result) + ": " + v.text;
    Event(lastError_);
  }
  else if (route.event) Event(std::string(code) + ": " + v.text);
  return true;
}

bool TBridge::SourceClosed(int32_t result) {
  if (result == 1 || result == 6 || replay_) return false;
  // Result 4: the data server is gone; the source stays open on a receiver that never
  // connects again. Other failures that end a source close it.
  if (result != kResultServerDown && api_.Multi_GetActualDevice(0) != nullptr) return false;
  Flush(Clock::now(), true);
  const std::string why = lastError_.empty() ? "result " + std::to_string(result) : lastError_;
  Event("bridge: the source closed for good (" + why + "); the bridge ends with exit status " +
        std::to_string(kExitSourceClosed));
  link_.SetStatus("offline");
  std::fprintf(stderr, "vqtool bridge: the source '%s' closed for good (%s)\n", options_.connection.c_str(),
               why.c_str());
  return true;
}

int TBridge::Run() {
  TMqttLink::MessageHandler onCommand;
  if (options_.allowCommands) {
    onCommand = [this](const std::string&, const std::string& payload) {
      if (!commands_.Push(payload))
        outbox_.Push({Topic(kCommandResults), "REFUSED busy: " + payload.substr(0, 200), false, 1});
    };
  }
  std::string error;
  if (!link_.Start(onCommand, error)) {
    std::fprintf(stderr, "vqtool bridge mqtt: %s\n", error.c_str());
    return 2;
  }
  if (!Open()) return 1;
  replay_ = api_.Multi_IsFileDevice(0) == 1;
  CatchStopSignals();
  for (const std::string& c : options_.commands) SendCommand(c, false);
  const auto start = Clock::now();
  const auto end = options_.seconds < 0 ? Clock::time_point::max()
                                        : start + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(options_.seconds));
  int idle = 0;
  int exitCode = 0;
  long long reports = 0;
  while (!StopRequested() && Clock::now() < end) {
    std::string command;
    while (commands_.Pop(command)) SendCommand(command, true);
    const auto now = Clock::now();
    int32_t result = 1;
    const bool got = options_.records ? PollRecord(now, result) : PollLine(now, result);
    Flush(now, false);
    // A closed source answers empty reports for ever: the bridge would look alive to all.
    if (SourceClosed(result)) {
      exitCode = kExitSourceClosed;
      break;
    }
    if (got) {
      ++reports;
      idle = 0;
      continue;
    }
    if (result != 1 && result != 6) {
      Event("bridge: the source ended with result " + std::to_string(result));
      exitCode = result == 7 ? 0 : 1;  // 7: the replay reached its end or the device went away
      break;
    }
    // A closed replay answers empty reports for ever: its end is reached.
    if (api_.Multi_GetBufferAmount(0) == 0 && ++idle > 200 && api_.Multi_IsFileDevice(0) == 1) {
      Event("bridge: the replay ended");
      break;
    }
    std::this_thread::sleep_for(kIdleWait);
  }
  // A second Ctrl+C during the drain ends the program at once.
  ReleaseStopSignals();
  Flush(Clock::now(), true);
  api_.Multi_CloseConnection(0);
  const auto drainEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options_.drainSeconds));
  if (!link_.Drain(drainEnd)) {
    std::fprintf(stderr, "vqtool bridge: messages still queued at the end were not delivered\n");
    exitCode = exitCode == 0 ? 1 : exitCode;
  }
  const TDrops drops = outbox_.TotalDrops();
  link_.Stop();
  if (drops.messages > 0)
    std::fprintf(stderr, "vqtool bridge: %llu messages (%llu reports) were dropped in all\n",
                 static_cast<unsigned long long>(drops.messages), static_cast<unsigned long long>(drops.items));
  SayStopped(reports);
  return StopExitStatus(exitCode);
}

}  // namespace

int RunBridge(VqApi& api, const TBridgeOptions& options) {
  TBridge bridge(api, options);
  return bridge.Run();
}

}  // namespace vqtool::bridge
