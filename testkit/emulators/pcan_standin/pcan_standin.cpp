// The adapter side of the stand-in: its one channel, the receive queue and filters, the
// nodes on the bus, the failures a test asked for, and the record of what the library did.
#include "pcan_standin.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "can_node.hpp"
#include "foundation/text_format.hpp"

namespace {

using vq::test::TCanFrame;
using vq::test::TCanNodeSettings;
using vq::test::TEmulatedCanNode;

constexpr TPCANHandle kChannel = 0x51;
constexpr std::size_t kErrorTextSize = 256;
constexpr std::uint8_t kStatusMessage = 0x80;

enum class TPresence { Absent = 0, Present = 1, Occupied = 2 };

struct TFailure {
  TPCANStatus Status = 0;
  int Count = 0;
};

struct TAdapter {
  TPresence presence = TPresence::Present;
  bool initialised = false;
  std::uint32_t busOffAutoReset = 0;
  bool filtered = false;  // until the first filter everything passes
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filters;
  std::deque<TCanFrame> received;
  std::vector<std::unique_ptr<TEmulatedCanNode>> nodes;
  std::vector<TCanFrame> written;
  std::string callLog;
  std::uint64_t delivered = 0, emptyReads = 0;
  std::map<std::string, TFailure, std::less<>> failures;
};

// Guards g_adapter: the library's reader thread and its callers' threads call in at once.
std::mutex g_lock;
TAdapter g_adapter;  // guarded by g_lock

std::string Hex(std::uint64_t value, int digits) { return "0x" + vq::IntToHex(value, digits); }

const char* ErrorText(TPCANStatus status) {
  switch (status) {
    case PCAN_STANDIN_OK: return "No error";
    case PCAN_STANDIN_BUS_LIGHT: return "Bus error: an error counter reached the light limit";
    case PCAN_STANDIN_BUS_HEAVY: return "Bus error: an error counter reached the heavy limit";
    case PCAN_STANDIN_BUS_OFF: return "Bus off";
    case PCAN_STANDIN_QUEUE_EMPTY: return "Receive queue is empty";
    case PCAN_STANDIN_NO_HARDWARE: return "No PCAN hardware found";
    case PCAN_STANDIN_HARDWARE_IN_USE: return "PCAN hardware in use by another program";
    case PCAN_STANDIN_ILLEGAL_CHANNEL: return "Unknown channel handle";
    case PCAN_STANDIN_ILLEGAL_PARAMETER: return "Invalid parameter or buffer";
    case PCAN_STANDIN_NOT_INITIALIZED: return "Channel not initialized";
    case PCAN_STANDIN_ALREADY_INITIALIZED: return "Channel already initialized";
    default: return "";
  }
}

// A polled entry point logs only its failures: its other answers would flood the log.
enum class TLogging { Always, FailuresOnly };

// Runs one entry point under the lock: a failure the test asked for replaces the call;
// the call and its answer go into the log.
TPCANStatus Call(std::string_view name, const std::string& args, const std::function<TPCANStatus()>& body,
                 TLogging logging = TLogging::Always) {
  // A failure a test asked for stands in for the body, which then never runs, and is always
  // logged, even when it is PCAN_STANDIN_QUEUE_EMPTY on a read. The entry is erased when its count
  // reaches zero, so a later call runs normally. The lookup by string_view needs the map's
  // transparent std::less<>. Example: FailNext("CAN_Write", 0x4000, 1) makes the next CAN_Write
  // log "CAN_Write(...)=0x00004000" and record no frame.
  TAdapter& a = g_adapter;
  TPCANStatus status;
  bool logged = true;
  const auto failure = a.failures.find(name);
  if (failure != a.failures.end() && failure->second.Count > 0) {
    status = failure->second.Status;
    if (--failure->second.Count == 0) a.failures.erase(failure);
  } else {
    status = body();
    logged = logging == TLogging::Always || (status != PCAN_STANDIN_OK && status != PCAN_STANDIN_QUEUE_EMPTY);
  }
  if (logged) {
    a.callLog.append(name).append("(").append(args).append(")");
    if (status != PCAN_STANDIN_OK) a.callLog.append("=").append(Hex(status, 8));
    a.callLog.append("\n");
  }
  return status;
}

// The handle is checked before initialisation, so a wrong handle answers
// PCAN_STANDIN_ILLEGAL_CHANNEL even on a closed channel.
TPCANStatus Channel(TPCANHandle channel) {
  if (channel != kChannel) return PCAN_STANDIN_ILLEGAL_CHANNEL;
  return g_adapter.initialised ? PCAN_STANDIN_OK : PCAN_STANDIN_NOT_INITIALIZED;
}

// The filters form a union of inclusive ranges. Example: after a filter from 0x100 to 0x1FF,
// identifier 0x1FF passes and 0x200 is dropped.
bool Passes(const TAdapter& a, const TCanFrame& f) {
  // The adapter's status messages are no bus traffic and are not filtered.
  if (!a.filtered || (f.MsgType & kStatusMessage) != 0) return true;
  return std::any_of(a.filters.begin(), a.filters.end(),
                     [&](const auto& range) { return f.Id >= range.first && f.Id <= range.second; });
}

// Nodes are asked to talk only when the queue is empty, so injected frames and earlier node output
// are read first, and frames come in the order the nodes were added. A frame the filters reject is
// popped and lost, not kept for later. Each call lets the nodes talk once, so it can return
// nothing even though they sent frames.
std::optional<TCanFrame> NextReceived(TAdapter& a) {
  if (a.received.empty())
    for (const auto& node : a.nodes) node->Talk(a.received);
  while (!a.received.empty()) {
    const TCanFrame f = a.received.front();
    a.received.pop_front();
    if (Passes(a, f)) return f;
  }
  return std::nullopt;
}

// Handles are indices into nodes, which are only appended to, so a handle stays valid until
// PcanStandin_Reset empties the list; after that every lookup yields nullptr.
TEmulatedCanNode* Node(int handle) {
  if (handle < 0 || static_cast<std::size_t>(handle) >= g_adapter.nodes.size()) return nullptr;
  return g_adapter.nodes[static_cast<std::size_t>(handle)].get();
}

// The numbers are the channel condition values the header lists for
// PCAN_STANDIN_CHANNEL_CONDITION.
std::uint32_t Condition(const TAdapter& a) {
  switch (a.presence) {
    case TPresence::Absent: return 0;
    case TPresence::Occupied: return 2;
    case TPresence::Present: break;
  }
  // This program's own initialised channel counts as occupied, as to any other program.
  return a.initialised ? 2 : 1;
}

// While the adapter is absent the nodes are not asked to talk and queued frames stay in place, so
// they are delivered once the adapter is back. All 8 data bytes are copied whatever Len says.
TPCANStatus ReadOne(TPCANHandle channel, TPCANMsg* message) {
  TAdapter& a = g_adapter;
  const TPCANStatus status = Channel(channel);
  if (status != PCAN_STANDIN_OK) return status;
  if (message == nullptr) return PCAN_STANDIN_ILLEGAL_PARAMETER;
  const auto f = a.presence == TPresence::Absent ? std::nullopt : NextReceived(a);
  if (!f) {
    ++a.emptyReads;
    return PCAN_STANDIN_QUEUE_EMPTY;
  }
  ++a.delivered;
  message->ID = f->Id;
  message->MSGTYPE = f->MsgType;
  message->LEN = f->Len;
  std::memcpy(message->DATA, f->Data.data(), sizeof message->DATA);
  return PCAN_STANDIN_OK;
}

}  // namespace

extern "C" {

// Only the channel and btr0btr1 are checked or logged; the remaining arguments are ignored. The
// checks run in a fixed order: handle, absent, occupied, then already initialised.
TPCANStatus PCAN_STANDIN_CALL CAN_Initialize(TPCANHandle channel, uint16_t btr0btr1, uint8_t, uint32_t, uint16_t) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_Initialize", Hex(channel, 2) + "," + Hex(btr0btr1, 4), [&]() -> TPCANStatus {
    TAdapter& a = g_adapter;
    if (channel != kChannel) return PCAN_STANDIN_ILLEGAL_CHANNEL;
    if (a.presence == TPresence::Absent) return PCAN_STANDIN_NO_HARDWARE;
    if (a.presence == TPresence::Occupied) return PCAN_STANDIN_HARDWARE_IN_USE;
    if (a.initialised) return PCAN_STANDIN_ALREADY_INITIALIZED;
    a.initialised = true;
    return PCAN_STANDIN_OK;
  });
}

// Clearing the filters here means the next CAN_Initialize starts with everything passing again.
// Nodes, written frames and the log stay.
TPCANStatus PCAN_STANDIN_CALL CAN_Uninitialize(TPCANHandle channel) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_Uninitialize", Hex(channel, 2), [&]() -> TPCANStatus {
    TAdapter& a = g_adapter;
    const TPCANStatus status = Channel(channel);
    if (status != PCAN_STANDIN_OK) return status;
    a.initialised = false;
    a.received.clear();
    a.filtered = false;
    a.filters.clear();
    return PCAN_STANDIN_OK;
  });
}

// Only the receive queue is emptied; filters and nodes stay as they are.
TPCANStatus PCAN_STANDIN_CALL CAN_Reset(TPCANHandle channel) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_Reset", Hex(channel, 2), [&]() -> TPCANStatus {
    const TPCANStatus status = Channel(channel);
    if (status == PCAN_STANDIN_OK) g_adapter.received.clear();
    return status;
  });
}

// An absent adapter is reported only on an initialised channel; a closed channel answers
// PCAN_STANDIN_NOT_INITIALIZED first.
TPCANStatus PCAN_STANDIN_CALL CAN_GetStatus(TPCANHandle channel) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_GetStatus", Hex(channel, 2), [&]() -> TPCANStatus {
    const TPCANStatus status = Channel(channel);
    if (status == PCAN_STANDIN_OK && g_adapter.presence == TPresence::Absent) return PCAN_STANDIN_NO_HARDWARE;
    return status;
  });
}

// The timestamp pointer is never touched.
TPCANStatus PCAN_STANDIN_CALL CAN_Read(TPCANHandle channel, TPCANMsg* message, void*) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_Read", Hex(channel, 2), [&] { return ReadOne(channel, message); }, TLogging::FailuresOnly);
}

TPCANStatus PCAN_STANDIN_CALL CAN_Write(TPCANHandle channel, TPCANMsg* message) {
  std::lock_guard<std::mutex> guard(g_lock);
  // The arguments are built outside the body so that a call replaced by a requested failure still
  // logs the frame. The length is capped at 8 so that a bad LEN never reads past DATA.
  std::string args = Hex(channel, 2);
  if (message != nullptr) {
    const std::size_t length = std::min<std::size_t>(message->LEN, 8);
    args += "," + Hex(message->ID, 8) + "," +
            vq::BytesToHex(std::string_view(reinterpret_cast<const char*>(message->DATA), length));
  }
  return Call("CAN_Write", args, [&]() -> TPCANStatus {
    TAdapter& a = g_adapter;
    const TPCANStatus status = Channel(channel);
    if (status != PCAN_STANDIN_OK) return status;
    if (message == nullptr || message->LEN > 8) return PCAN_STANDIN_ILLEGAL_PARAMETER;
    if (a.presence == TPresence::Absent) return PCAN_STANDIN_NO_HARDWARE;
    // Only accepted frames are recorded, and each is recorded whether or not any node listens to
    // its identifier.
    TCanFrame& f = a.written.emplace_back();
    f.Id = message->ID;
    f.MsgType = message->MSGTYPE;
    f.Len = message->LEN;
    std::memcpy(f.Data.data(), message->DATA, sizeof message->DATA);
    // Only a MSGTYPE of exactly 2 reaches the nodes, and each node whose command identifier
    // matches gets just the first Len bytes.
    if (f.MsgType == vq::test::kCanExtendedFrame)
      for (const auto& node : a.nodes)
        if (node->CommandId() == f.Id) node->Written(std::span<const std::uint8_t>(f.Data.data(), f.Len));
    return PCAN_STANDIN_OK;
  });
}

// Ranges accumulate: the first one switches from passing everything to passing only the listed
// ranges. The mode is checked but not stored, so standard and extended ranges filter alike. A
// range whose two ends are equal admits a single identifier.
TPCANStatus PCAN_STANDIN_CALL CAN_FilterMessages(TPCANHandle channel, uint32_t fromId, uint32_t toId, uint8_t mode) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::string args = Hex(channel, 2) + "," + Hex(fromId, 8) + "," + Hex(toId, 8) + "," + std::to_string(mode);
  return Call("CAN_FilterMessages", args, [&]() -> TPCANStatus {
    TAdapter& a = g_adapter;
    const TPCANStatus status = Channel(channel);
    if (status != PCAN_STANDIN_OK) return status;
    // Modes: 0 standard, 2 extended identifiers.
    if (fromId > toId || (mode != 0 && mode != 2)) return PCAN_STANDIN_ILLEGAL_PARAMETER;
    a.filtered = true;
    a.filters.emplace_back(fromId, toId);
    return PCAN_STANDIN_OK;
  });
}

TPCANStatus PCAN_STANDIN_CALL CAN_GetValue(TPCANHandle channel, uint8_t parameter, void* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_GetValue", Hex(channel, 2) + "," + std::to_string(parameter), [&]() -> TPCANStatus {
    TAdapter& a = g_adapter;
    // Only the handle is checked, not initialisation, so the channel condition can be asked before
    // CAN_Initialize. Exactly 4 bytes are written to the buffer, even when size is larger.
    if (channel != kChannel) return PCAN_STANDIN_ILLEGAL_CHANNEL;
    if (buffer == nullptr || size < sizeof(std::uint32_t)) return PCAN_STANDIN_ILLEGAL_PARAMETER;
    std::uint32_t value;
    if (parameter == PCAN_STANDIN_CHANNEL_CONDITION) {
      value = Condition(a);
    } else if (parameter == PCAN_STANDIN_BUSOFF_AUTORESET) {
      if (!a.initialised) return PCAN_STANDIN_NOT_INITIALIZED;
      value = a.busOffAutoReset;
    } else {
      return PCAN_STANDIN_ILLEGAL_PARAMETER;
    }
    std::memcpy(buffer, &value, sizeof value);
    return PCAN_STANDIN_OK;
  });
}

TPCANStatus PCAN_STANDIN_CALL CAN_SetValue(TPCANHandle channel, uint8_t parameter, void* buffer, uint32_t size) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::string args = Hex(channel, 2) + "," + std::to_string(parameter);
  // The value is read before the body so the log shows it. When the buffer is missing or too
  // small, word stays false and the body answers PCAN_STANDIN_ILLEGAL_PARAMETER.
  std::uint32_t value = 0;
  const bool word = parameter == PCAN_STANDIN_BUSOFF_AUTORESET && buffer != nullptr && size >= sizeof value;
  if (word) {
    std::memcpy(&value, buffer, sizeof value);
    args += "," + std::to_string(value);
  }
  return Call("CAN_SetValue", args, [&]() -> TPCANStatus {
    TAdapter& a = g_adapter;
    const TPCANStatus status = Channel(channel);
    if (status != PCAN_STANDIN_OK) return status;
    if (parameter == PCAN_STANDIN_BUSOFF_AUTORESET) {
      if (!word || value > 1) return PCAN_STANDIN_ILLEGAL_PARAMETER;
      a.busOffAutoReset = value;
      return PCAN_STANDIN_OK;
    }
    // The receive event is taken note of only: the library's reader polls anyway.
    if (parameter == PCAN_STANDIN_RECEIVE_EVENT && buffer != nullptr && size == 8) return PCAN_STANDIN_OK;
    return PCAN_STANDIN_ILLEGAL_PARAMETER;
  });
}

// No channel is involved. The copy is capped at 255 bytes plus the terminating zero, the size the
// header asks the caller to provide. An unknown status still answers PCAN_STANDIN_OK, with an
// empty text.
TPCANStatus PCAN_STANDIN_CALL CAN_GetErrorText(TPCANStatus status, uint16_t language, char* buffer) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Call("CAN_GetErrorText", Hex(status, 8) + "," + std::to_string(language), [&]() -> TPCANStatus {
    if (buffer == nullptr) return PCAN_STANDIN_ILLEGAL_PARAMETER;
    // Every language gets the same texts.
    const char* text = ErrorText(status);
    const std::size_t n = std::min(std::strlen(text), kErrorTextSize - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return PCAN_STANDIN_OK;
  });
}

// ---------------- control API ----------------

void PcanStandin_Reset(void) {
  // This replaces the whole adapter, destroying every node, so earlier node handles find nothing
  // and their calls do nothing.
  std::lock_guard<std::mutex> guard(g_lock);
  g_adapter = TAdapter{};
}

void PcanStandin_SetAdapter(int state) {
  std::lock_guard<std::mutex> guard(g_lock);
  // Values outside 0..2 are ignored and the presence stays unchanged.
  if (state >= 0 && state <= 2) g_adapter.presence = static_cast<TPresence>(state);
}

// The settings are validated before the lock is taken, since validation touches no shared state.
// The handle returned is the node's index: 0 for the first node added, 1 for the next.
int PcanStandin_AddNode(uint8_t type, uint8_t node, uint8_t channel, int esp, int valueChannels, int intervalMs) {
  const TCanNodeSettings s{type, node, channel, esp != 0, valueChannels, intervalMs};
  if (!TEmulatedCanNode::Valid(s)) return -1;
  std::lock_guard<std::mutex> guard(g_lock);
  g_adapter.nodes.push_back(std::make_unique<TEmulatedCanNode>(s));
  return static_cast<int>(g_adapter.nodes.size() - 1);
}

void PcanStandin_SetSilent(int node, int silent) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (TEmulatedCanNode* n = Node(node)) n->SetSilent(silent != 0);
}

void PcanStandin_SetAllInUse(int node, int on) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (TEmulatedCanNode* n = Node(node)) n->SetAllInUse(on != 0);
}

void PcanStandin_SetTalking(int node, int on) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (TEmulatedCanNode* n = Node(node)) n->SetTalking(on != 0);
}

void PcanStandin_SetHeartbeat(int node, int periodMs) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (TEmulatedCanNode* n = Node(node)) n->SetHeartbeat(periodMs);
}

// The frame goes to the end of the queue, behind anything already waiting. With data NULL the
// bytes stay zero while Len keeps its capped value.
void PcanStandin_Inject(uint32_t id, uint8_t msgType, const uint8_t* data, uint8_t len) {
  TCanFrame f;
  f.Id = id;
  f.MsgType = msgType;
  f.Len = std::min<std::uint8_t>(len, 8);
  if (data != nullptr) std::copy_n(data, f.Len, f.Data.begin());
  std::lock_guard<std::mutex> guard(g_lock);
  g_adapter.received.push_back(f);
}

// A new request replaces any pending one for the same entry point, and a count of zero or below
// cancels it.
void PcanStandin_FailNext(const char* entryPoint, uint32_t status, int count) {
  if (entryPoint == nullptr) return;
  std::lock_guard<std::mutex> guard(g_lock);
  if (count > 0)
    g_adapter.failures[entryPoint] = {status, count};
  else
    g_adapter.failures.erase(entryPoint);
}

uint64_t PcanStandin_Measurements(int node) {
  std::lock_guard<std::mutex> guard(g_lock);
  const TEmulatedCanNode* n = Node(node);
  return n != nullptr ? n->Measurements() : 0;
}

// Each frame is packed as 13 bytes: the identifier taken a byte at a time, lowest first, so the
// result is little-endian on any host, then the length and all 8 data bytes. MSGTYPE is not
// exported. Example: identifier 0x03201FC0 starts as C0 1F 20 03.
size_t PcanStandin_Written(uint8_t* out, size_t maxFrames) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::vector<TCanFrame>& written = g_adapter.written;
  if (out == nullptr) return written.size();
  const std::size_t n = std::min(maxFrames, written.size());
  for (std::size_t i = 0; i < n; ++i, out += 13) {
    for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(written[i].Id >> (8 * b));
    out[4] = written[i].Len;
    std::copy(written[i].Data.begin(), written[i].Data.end(), out + 5);
  }
  return n;
}

// Because the full length is returned, a caller can spot truncation when the result is at least
// capacity and retry with result + 1 bytes.
size_t PcanStandin_CallLog(char* out, size_t capacity) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::string& log = g_adapter.callLog;
  if (out != nullptr && capacity > 0) {
    const std::size_t n = std::min(log.size(), capacity - 1);
    std::memcpy(out, log.data(), n);
    out[n] = '\0';
  }
  return log.size();
}

// The two counters are read under the same lock, so they match each other.
void PcanStandin_Reads(uint64_t* delivered, uint64_t* empty) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (delivered != nullptr) *delivered = g_adapter.delivered;
  if (empty != nullptr) *empty = g_adapter.emptyReads;
}

}  // extern "C"
