#include "transport/server/tcp_request_desk.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/logger.hpp"
#include "platform/socket.hpp"

namespace vq {

TTcpRequestDesk::TTcpRequestDesk(int logId, const std::atomic<bool>& stopping) : FLogId(logId), FStopping(stopping) {}

std::int64_t TTcpRequestDesk::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TTcpRequestDesk::TAdmission TTcpRequestDesk::Admit(const std::shared_ptr<platform::TcpConnection>& connection,
                                                   const std::string& peer, int idleEvictMs,
                                                   const std::function<void()>& refuse,
                                                   std::function<void(std::shared_ptr<std::atomic<std::int64_t>>)> serve) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto idleSince = std::make_shared<std::atomic<std::int64_t>>(NowMs());
  std::lock_guard<std::mutex> lock(FLock);
  if (FStopping) return TAdmission::Stopping;
  int total = 0, fromPeer = 0;
  for (const TRequestThread& r : FRequests) {
    if (r.Evicted || *r.Done) continue;
    ++total;
    if (r.Peer == peer) ++fromPeer;
  }
  // A host at its own cap competes with itself only; with every slot taken, an idle
  // connection goes first, then the host holding the most yields one of its own.
  const bool full = fromPeer >= kMaxRequestConnectionsPerPeer ? !EvictIdle(peer, peer, idleEvictMs)
                    : total >= kMaxRequestConnections
                        ? !EvictIdle({}, peer, idleEvictMs) && !YieldToNewcomer(peer, fromPeer)
                        : false;
  if (full) {
    refuse();
    return TAdmission::Refused;
  }
  auto thread = std::make_unique<platform::LibraryThread>();
  thread->Start([serve = std::move(serve), done, idleSince] {
    serve(idleSince);
    *done = true;
  });
  FRequests.push_back({connection, peer, std::move(thread), done, idleSince, false});
  return TAdmission::Taken;
}

void TTcpRequestDesk::ShutdownAll() {
  std::lock_guard<std::mutex> lock(FLock);
  for (TRequestThread& r : FRequests) r.Connection->Shutdown();
}

bool TTcpRequestDesk::EvictIdle(const std::string& among, const std::string& newcomer, int idleEvictMs) {
  const std::int64_t now = NowMs();
  TRequestThread* oldest = nullptr;
  std::int64_t oldestSince = 0;
  for (TRequestThread& r : FRequests) {
    if (r.Evicted || *r.Done || (!among.empty() && r.Peer != among)) continue;
    const std::int64_t since = r.IdleSince->load();
    if (since == 0 || now - since < idleEvictMs) continue;
    if (oldest == nullptr || since < oldestSince) {
      oldest = &r;
      oldestSince = since;
    }
  }
  if (oldest == nullptr) return false;
  oldest->Evicted = true;
  oldest->Connection->Shutdown();
  log::Error(FLogId, "TCP-Server: request connection from " + oldest->Peer + " sent no request for " +
           std::to_string(now - oldestSince) + " ms; closed to make room for " + newcomer);
  return true;
}

bool TTcpRequestDesk::YieldToNewcomer(const std::string& newcomer, int newcomerHolds) {
  // Connections given up earlier that are still finishing a request count here: a peer that
  // keeps slow requests running cannot make the desk start threads without end.
  int leaving = 0;
  std::vector<std::pair<std::string, int>> holds;
  for (const TRequestThread& r : FRequests) {
    if (*r.Done) continue;
    if (r.Evicted) {
      ++leaving;
      continue;
    }
    const auto it = std::find_if(holds.begin(), holds.end(), [&](const auto& h) { return h.first == r.Peer; });
    if (it == holds.end()) holds.emplace_back(r.Peer, 1);
    else ++it->second;
  }
  if (leaving >= kMaxRequestConnections) return false;
  // The first host found with the most is the one that has held its slots longest.
  const auto most = std::max_element(holds.begin(), holds.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Only a host holding at least two more than the newcomer's: with one more, the slot would
  // just pass back and forth between hosts of equal share.
  if (most == holds.end() || most->second < newcomerHolds + 2) return false;
  // Its oldest connection that waits for its next line; one in the middle of a request only
  // when none waits.
  TRequestThread* chosen = nullptr;
  for (TRequestThread& r : FRequests) {
    if (r.Evicted || *r.Done || r.Peer != most->first) continue;
    if (chosen == nullptr) chosen = &r;
    if (r.IdleSince->load() != 0) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) return false;
  chosen->Evicted = true;
  chosen->Connection->Shutdown();
  log::Error(FLogId, "TCP-Server: request connection from " + chosen->Peer + ", which holds " + std::to_string(most->second) +
           " of the " + std::to_string(kMaxRequestConnections) + " request slots, closed to make room for " + newcomer);
  return true;
}

int TTcpRequestDesk::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(std::count_if(FRequests.begin(), FRequests.end(), [](const TRequestThread& r) { return !*r.Done; }));
}

void TTcpRequestDesk::Reap(bool all) {
  std::vector<TRequestThread> ended;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto it = FRequests.begin(); it != FRequests.end();) {
      if (all || *it->Done) {
        ended.push_back(std::move(*it));
        it = FRequests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TRequestThread& r : ended) r.Thread->End();
}

}  // namespace vq
