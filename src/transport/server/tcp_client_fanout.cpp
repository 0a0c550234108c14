/*
 * Fans each data line out to the connected data clients whose mode wants it, formatting it once
 * per group of clients with the same time prefixes and charging its bytes against per-client,
 * per-host and server-wide limits. Request threads reserve a slot with Reserve, then List the
 * client; Find and Unlist look it up and take it out. The data source calls TakeDllData,
 * TakeLogData and the saved-log methods, which queue lines under FLock and set FWakeDue; FWake is
 * called only after the lock is released. A client whose queue overflows is marked failed, taken
 * off the list by TakeFailed, shut down and recorded as an event, and the network writer gets a
 * copy of the list from Snapshot.
 */
#include "transport/server/tcp_client_fanout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "foundation/logger.hpp"
#include "platform/socket.hpp"
#include "transport/server/tcp_client_events.hpp"

namespace vq {

namespace {

// The measurement class of a report line by its first character: 1 phase, 2 frequency, 4 phase
// difference; 0 for any other line.
std::uint8_t MeasurementClass(const std::string& line) {
  // An empty line has no class, so it neither changes the received class nor clears the log bits.
  if (line.empty()) return 0;
  switch (line[0]) {
    case '0': case '1': case '8': case '9': return 1;
    case '2': case '3': case 'A': case 'B': return 2;
    case '4': case '5': case 'C': case 'D': return 4;
    default: return 0;
  }
}

}  // namespace

TTcpClientFanOut::TTcpClientFanOut(int logId, const TTcpServerLimits& limits, const std::atomic<bool>& stopping,
                                   TTcpClientEvents& events, std::function<void()> wake)
    : FLogId(logId), FLimits(limits), FStopping(stopping), FEvents(events), FWake(std::move(wake)) {}

// ---- request threads ----

std::shared_ptr<TTcpDataClient> TTcpClientFanOut::MakeClient(std::shared_ptr<platform::TcpConnection> connection,
                                                             const std::string& host, std::uint16_t port,
                                                             const TTcpConnectOptions& options) {
  // Every client gets the shared total FQueuedTotal, which MakeRoom checks against the server-wide
  // bound.
  return std::make_shared<TTcpDataClient>(std::move(connection), host, port, options, FQueuedTotal);
}

std::string TTcpClientFanOut::Reserve(const std::string& peer) {
  std::lock_guard<std::mutex> lock(FLock);
  // Reservations not yet listed count like listed clients, so two requests racing for the last
  // slot cannot both get it.
  const std::size_t total = FClients.size() + FPendingHosts.size();
  if (total >= static_cast<std::size_t>(kMaxConnections)) return "ERR too many connections";
  const auto fromPeer = std::count_if(FClients.begin(), FClients.end(), [&](const auto& c) { return c->Host == peer; }) +
                        std::count(FPendingHosts.begin(), FPendingHosts.end(), peer);
  if (fromPeer >= kMaxConnectionsPerPeer) return "ERR too many connections from " + peer;
  // The reservation is one entry per request; List removes one matching entry whether or not it
  // then lists the client.
  FPendingHosts.push_back(peer);
  return {};
}

bool TTcpClientFanOut::List(const std::string& host, const std::shared_ptr<TTcpDataClient>& client,
                            std::shared_ptr<TTimePrefix> utcPrefix, std::shared_ptr<TTimePrefix> trvPrefix) {
  std::lock_guard<std::mutex> lock(FLock);
  // The reservation from Reserve is released first, so a refused List below still frees the slot.
  if (const auto it = std::find(FPendingHosts.begin(), FPendingHosts.end(), host); it != FPendingHosts.end())
    FPendingHosts.erase(it);
  if (!client || FStopping) return false;
  const TTcpConnectOptions& options = client->Options;
  if (options.Mode != kTcpModeArchive) {
    // Budgets held only by this list (use count 1) and with no bytes charged belong to no
    // connection any more and are dropped before a new one may be added.
    std::erase_if(FHostBudgets, [](const auto& b) { return b.use_count() == 1 && b->Bytes == 0; });
    auto it = std::find_if(FHostBudgets.begin(), FHostBudgets.end(), [&](const auto& b) { return b->Host == host; });
    if (it == FHostBudgets.end()) {
      FHostBudgets.push_back(std::make_shared<TTcpHostBudget>());
      FHostBudgets.back()->Host = host;
      it = FHostBudgets.end() - 1;
    }
    // All non-archive connections from one host share one budget; archive connections get none
    // here.
    client->Budget = *it;
  }
  const auto same = std::find_if(FClients.begin(), FClients.end(), [&](const auto& c) {
    const TTcpConnectOptions& o = c->Options;
    return o.WithUtcTime == options.WithUtcTime && o.WithTrvTime == options.WithTrvTime &&
           (!o.WithUtcTime || o.UtcFormat == options.UtcFormat) && (!o.WithTrvTime || o.TrvFormat == options.TrvFormat);
  });
  // Clients whose prefix choices and formats match share a group number, so Distribute formats a
  // line once for all of them; a client with no match gets a new number.
  client->FormatGroup = same != FClients.end() ? (*same)->FormatGroup : ++FNextFormatGroup;
  if (utcPrefix) client->UtcPrefix = FTimePrefixes.Share(std::move(utcPrefix));
  if (trvPrefix) client->TrvPrefix = FTimePrefixes.Share(std::move(trvPrefix));
  FClients.push_back(client);
  return true;
}

std::shared_ptr<TTcpDataClient> TTcpClientFanOut::Find(const std::string& host, std::uint16_t port) const {
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& c : FClients)
    if (c->Host == host && c->Port == port && !c->Removed) return c;
  return nullptr;
}

std::shared_ptr<TTcpDataClient> TTcpClientFanOut::Unlist(const std::string& host, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(FLock);
  const auto it =
      std::find_if(FClients.begin(), FClients.end(), [&](const auto& c) { return c->Host == host && c->Port == port; });
  if (it == FClients.end()) return nullptr;
  std::shared_ptr<TTcpDataClient> client = *it;
  FClients.erase(it);
  return client;
}

bool TTcpClientFanOut::ModeAvailable(std::uint8_t mode) const {
  // Modes outside the log range are always available; a log mode needs its bit in FReceivedLogs,
  // for example the mode kTcpModeFirstLog + 2 needs bit 2 (value 4).
  if (mode < kTcpModeFirstLog || mode > kTcpModeLastLog) return true;
  return (FReceivedLogs.load() & (1u << (mode - kTcpModeFirstLog))) != 0;
}

// ---- distribution ----

std::shared_ptr<const std::string> TTcpClientFanOut::Format(TTcpDataClient& client, const std::string& text,
                                                            double cardTime, TDateTime now) {
  // A NaN card time selects the prefix's no-time text.
  const std::string* utc = client.UtcPrefix ? &client.UtcPrefix->Text(now) : nullptr;
  const std::string* trv = nullptr;
  if (client.TrvPrefix) trv = std::isnan(cardTime) ? &client.TrvPrefix->NoTime() : &client.TrvPrefix->Text(cardTime);
  std::string line;
  // The reserve allows for the text, the prefixes with a space each, and a few bytes for the
  // separator and line end.
  line.reserve(text.size() + 4 + (utc ? utc->size() + 1 : 0) + (trv ? trv->size() + 1 : 0));
  // With both prefixes the line reads: UTC prefix, two spaces, the other prefix, a space, the
  // text, then CR LF.
  if (utc) line.append(*utc).append(" ");
  if (trv) {
    if (utc) line += " ";
    line.append(*trv).append(" ");
  }
  line += text;
  line += "\r\n";
  return std::make_shared<const std::string>(std::move(line));
}

bool TTcpClientFanOut::Queue(TTcpDataClient& client, const std::string& text, double cardTime) {
  // Failed or removed clients are skipped so no bytes are charged for a connection that is going.
  if (client.Failed || client.Removed) return false;
  return QueueChunk(client, Format(client, text, cardTime, UtcNow()));
}

bool TTcpClientFanOut::QueueChunk(TTcpDataClient& client, std::shared_ptr<const std::string> chunk) {
  if (client.Failed || client.Removed) return false;
  const std::size_t charge = client.ChargeOf(*chunk);
  // A chunk that would push this client's own queue past ClientQueueBytes fails the client rather
  // than making room at others' expense.
  if (client.Cost() + charge > FLimits.ClientQueueBytes) {
    client.Fail("more than " + std::to_string(FLimits.ClientQueueBytes) + " bytes waiting: the client takes no data");
    return false;
  }
  // A chunk with no charge needs no room, so the host and server bounds are not checked for it.
  if (charge != 0 && !MakeRoom(client, charge)) return false;
  bool first = false;
  if (!client.Push(std::move(chunk), charge, first)) return false;
  ++client.SendCount;
  // Only the first chunk into an empty queue asks for a wake; the caller calls FWake after
  // releasing FLock.
  if (first) FWakeDue = true;
  return true;
}

bool TTcpClientFanOut::MakeRoom(TTcpDataClient& client, std::size_t charge) {
  // A host's connections share its bound and all connections the server's: the one that has
  // fallen furthest behind goes, whichever connection's line found the bound reached.
  for (const bool perHost : {true, false}) {
    // The host bound is checked before the server bound; room must be found under both.
    const std::size_t bound = perHost ? FLimits.HostQueueBytes : FLimits.ServerQueueBytes;
    const std::atomic<std::size_t>& used = perHost ? client.Budget->Bytes : FQueuedTotal;
    while (used.load() + charge > bound) {
      TTcpDataClient* largest = nullptr;
      for (const auto& c : FClients) {
        if (c->Failed || (perHost && c->Budget != client.Budget)) continue;
        // The connection holding the most queued bytes is picked, within the host's budget on the
        // first pass and among all connections on the second.
        if (largest == nullptr || c->Cost() > largest->Cost()) largest = c.get();
      }
      // When nothing else holds bytes, the connection that brought the line is the one failed.
      if (largest == nullptr || largest->Cost() == 0) largest = &client;
      largest->Fail(std::string("the ") + (perHost ? "host's" : "server's") + " connections hold more than " +
                    std::to_string(bound) + " bytes waiting, this one the most");
      // Connections already failed are skipped on later passes, so each pass fails a different one
      // and the loop ends at the latest when the client itself is chosen.
      if (largest == &client) return false;
    }
  }
  return true;
}

void TTcpClientFanOut::Distribute(std::uint8_t mode, const std::string& line, double cardTime) {
  // Connections with the same prefixes share one formatted line. Their group was found when
  // they connected, so a line costs no comparison of the pictures of every pair of clients.
  FGroupChunks.clear();
  const TDateTime now = UtcNow();
  for (const auto& client : FClients) {
    if (client->Options.Mode != mode || client->Failed || client->Removed) continue;
    auto& chunk = FGroupChunks[client->FormatGroup];
    if (!chunk) chunk = Format(*client, line, cardTime, now);
    // A refused chunk is not handled here; the failed client is collected later by TakeFailed.
    QueueChunk(*client, chunk);
  }
  FGroupChunks.clear();
}

void TTcpClientFanOut::DeliverSavedLogs(double cardTime) {
  if (FSavedLogs.empty()) return;
  for (const auto& client : FClients) {
    for (const TSavedLog& item : FSavedLogs) {
      if (item.LogType != client->Options.Mode) continue;
      if (std::find(client->ListedLogs.begin(), client->ListedLogs.end(), item.Id) != client->ListedLogs.end()) continue;
      // The id is recorded only when the line was queued.
      if (Queue(*client, item.Data, cardTime)) client->ListedLogs.push_back(item.Id);
    }
  }
}

void TTcpClientFanOut::TakeFailed(TClients& failed) {
  for (auto it = FClients.begin(); it != FClients.end();) {
    if ((*it)->Failed) {
      (*it)->Removed = true;
      failed.push_back(*it);
      it = FClients.erase(it);
    } else {
      ++it;
    }
  }
}

void TTcpClientFanOut::LogRemoved(const char* where, const TClients& failed) {
  for (const auto& client : failed) {
    const std::string message = client->ErrorMessage();
    // Each removed connection is shut down, logged and recorded as an ended event, with "failed"
    // when it gave no message.
    client->Connection->Shutdown();
    log::Error(FLogId, std::string(where) + ": lösche Client " + client->Text() +
                           (message.empty() ? "" : " (" + message + ")"));
    FEvents.Add(client->Event(false, message.empty() ? std::string("failed") : message));
  }
}

void TTcpClientFanOut::AfterDistribution(const char* where, const TClients& failed) {
  LogRemoved(where, failed);
  // A connection taken off the list leaves the writer's wait too.
  if (!failed.empty()) FWake();
}

void TTcpClientFanOut::TakeDllData(const std::string& line) {
  TClients failed;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Saved log lines still owed to log clients are delivered first, with no card time.
    DeliverSavedLogs(std::nan(""));
    // Lines starting with 7901 or 7902 are kept as the latest of their kind, so clients that have
    // not had one get it before the next report.
    if (line.rfind("7901", 0) == 0) F7901 = line;
    if (line.rfind("7902", 0) == 0) F7902 = line;
    if (const std::uint8_t c = MeasurementClass(line); c != 0) {
      // Another measurement class: the log lines of the old one are no longer what a log
      // client of these kinds would get.
      if (c != FReceivedModeTRV) FReceivedLogs &= static_cast<std::uint8_t>(~0x07u);
      FReceivedModeTRV = c;
    }
    const double none = std::nan("");
    // The stored line was just replaced, so these are true when this line itself is a 7901 or 7902
    // line.
    const bool is7901 = line == F7901, is7902 = line == F7902;
    for (const auto& client : FClients) {
      if (client->Options.Mode != kTcpModeAllReports) continue;
      // A client gets the latest 7901 line once, before another report; when the line is the 7901
      // itself, the flag is set below and Distribute delivers it.
      if (!F7901.empty() && !is7901 && !client->Sent7901) client->Sent7901 = Queue(*client, F7901, none);
      if (!F7902.empty() && !is7902 && !client->Sent7902) client->Sent7902 = Queue(*client, F7902, none);
      if (is7901) client->Sent7901 = true;
      if (is7902) client->Sent7902 = true;
    }
    Distribute(kTcpModeAllReports, line, none);
    TakeFailed(failed);
    // The wake request is taken and reset under the lock, and FWake is called after release so the
    // writer can take FLock at once.
    wake = std::exchange(FWakeDue, false);
  }
  if (wake) FWake();
  AfterDistribution("TcpServer.TakeDllData", failed);
}

void TTcpClientFanOut::TakeLogData(const std::string& line, int logType, double cardTime) {
  TClients failed;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    DeliverSavedLogs(cardTime);
    if (logType >= 0 && logType < kTcpLogTypes) {
      // The log type is marked received before the lines are sent, so ModeAvailable allows that
      // mode from here on.
      FReceivedLogs |= static_cast<std::uint8_t>(1u << logType);
      Distribute(static_cast<std::uint8_t>(kTcpModeFirstLog + logType), line, cardTime);
      TakeFailed(failed);
    }
    wake = std::exchange(FWakeDue, false);
  }
  if (wake) FWake();
  // An invalid log type still had the saved lines delivered and the wake done; it is only
  // reported, outside the lock.
  if (logType < 0 || logType >= kTcpLogTypes) {
    log::Error(FLogId, "TcpServer.TakeLogData: invalid log type " + std::to_string(logType));
    return;
  }
  AfterDistribution("TcpServer.TakeLogData", failed);
}

void TTcpClientFanOut::SaveLogData(const std::string& line, int logType, std::uint32_t code, std::uint32_t subCode) {
  if (logType < 0 || logType >= kTcpLogTypes) {
    log::Error(FLogId, "TcpServer.SaveLogData: invalid log type " + std::to_string(logType));
    return;
  }
  const auto type = static_cast<std::uint32_t>(kTcpModeFirstLog + logType);
  std::lock_guard<std::mutex> lock(FLock);
  auto it = std::find_if(FSavedLogs.begin(), FSavedLogs.end(), [&](const TSavedLog& s) {
    return s.LogType == type && s.Code == code && s.SubCode == subCode;
  });
  if (it == FSavedLogs.end()) {
    // A new (type, code, subcode) gets the next id; a repeat keeps its id and only replaces the
    // text.
    FSavedLogs.push_back({FNextSavedLogId++, type, code, subCode, line});
    it = FSavedLogs.end() - 1;
  } else {
    it->Data = line;
  }
  // The connections served now have had their log lines; only later ones get the kept line.
  for (const auto& client : FClients)
    if (client->Options.Mode == type &&
        std::find(client->ListedLogs.begin(), client->ListedLogs.end(), it->Id) == client->ListedLogs.end())
      client->ListedLogs.push_back(it->Id);
}

void TTcpClientFanOut::ClearLogData(int logType, std::uint32_t code, std::uint32_t subCode) {
  const auto type = static_cast<std::uint32_t>(kTcpModeFirstLog + logType);
  std::lock_guard<std::mutex> lock(FLock);
  const auto it = std::find_if(FSavedLogs.begin(), FSavedLogs.end(), [&](const TSavedLog& s) {
    return s.LogType == type && s.Code == code && s.SubCode == subCode;
  });
  if (it == FSavedLogs.end()) return;
  // The id leaves every client's list so the lists do not keep ids of lines that are gone.
  for (const auto& client : FClients) std::erase(client->ListedLogs, it->Id);
  FSavedLogs.erase(it);
}

std::vector<std::shared_ptr<TTcpDataClient>> TTcpClientFanOut::UnlistAll() {
  TClients clients;
  std::lock_guard<std::mutex> lock(FLock);
  // The list is emptied in one step; the caller gets every client, including failed ones not yet
  // taken off.
  clients.swap(FClients);
  return clients;
}

void TTcpClientFanOut::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  // Clients still listed keep their budgets through their own references.
  FHostBudgets.clear();
  FPendingHosts.clear();
}

// ---- network writer ----

void TTcpClientFanOut::Snapshot(std::vector<std::shared_ptr<TTcpDataClient>>& clients) {
  TClients failed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The writer's copy holds no failed clients; they are logged after the lock is released,
    // without calling FWake.
    TakeFailed(failed);
    clients.assign(FClients.begin(), FClients.end());
  }
  if (!failed.empty()) LogRemoved("TcpServer.Network", failed);
}

// ---- statistics ----

int TTcpClientFanOut::Count() const {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FClients.size());
}

std::size_t TTcpClientFanOut::HeldBytes() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::size_t held = 0;
  for (const auto& c : FClients) held += c->QueuedBytes();
  return held;
}

std::string TTcpClientFanOut::RemainingDataText() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::string s;
  // The numbers are positions in the list at the time of the call and change as clients leave.
  for (std::size_t i = 0; i < FClients.size(); ++i)
    s += std::to_string(i) + ": " + std::to_string(FClients[i]->Remaining()) + " ";
  return s;
}

std::string TTcpClientFanOut::SendCountText() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i)
    s += std::to_string(i) + ": " + std::to_string(FClients[i]->SendCount) + " ";
  return s;
}

std::string TTcpClientFanOut::ClientText() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i) s += std::to_string(i) + ": " + FClients[i]->Text() + " ";
  return s;
}

std::string TTcpClientFanOut::TimeText() const {
  std::lock_guard<std::mutex> lock(FLock);
  std::string s;
  for (std::size_t i = 0; i < FClients.size(); ++i) {
    const std::uint64_t count = FClients[i]->StringCount;
    // The mean time per string in microseconds, for example 1500 over 3 strings gives "500.00"; a
    // client with no strings shows 0.00.
    const double mean = count == 0 ? 0.0 : FClients[i]->TimeSumMicro.load() / static_cast<double>(count);
    char b[48];
    std::snprintf(b, sizeof b, "%.2f", mean);
    s += std::to_string(i) + ": per string=" + b + " ";
  }
  return s;
}

}  // namespace vq
