#include "monitor/connection_loop.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "host.hpp"

namespace vqtool::monitor {

namespace syserr = vq::kit::syserr;
using vq::kit::SocketPoller;
using vq::kit::TcpConnection;

namespace {

bool HeaderNameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

std::string_view Trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Where a request ends, read from its head alone: the loop must know when a request is
// whole before any worker sees it. httplib then parses it in full.
enum class Framing { Incomplete, Whole, TooLarge, NoLength, Malformed };

Framing FrameRequest(const std::string& in, std::size_t maxHead, std::size_t maxBody, std::size_t& total) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return in.size() > maxHead ? Framing::TooLarge : Framing::Incomplete;
  if (end + 4 > maxHead) return Framing::TooLarge;
  std::size_t body = 0;
  std::size_t pos = in.find("\r\n");
  while (pos < end) {
    const std::size_t next = in.find("\r\n", pos + 2);
    const std::string_view line(in.data() + pos + 2, next - pos - 2);
    if (HeaderNameIs(line, "transfer-encoding")) return Framing::NoLength;
    if (HeaderNameIs(line, "content-length")) {
      const std::string_view v = Trimmed(line.substr(15));
      if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return Framing::Malformed;
      body = std::stoul(std::string(v));
      if (body > maxBody) return Framing::TooLarge;
    }
    pos = next;
  }
  total = end + 4 + body;
  return in.size() >= total ? Framing::Whole : Framing::Incomplete;
}

}  // namespace

ConnectionLoop::ConnectionLoop(Limits limits, Handler handler, Ticker ticker)
    : limits_(limits), handler_(std::move(handler)), ticker_(std::move(ticker)) {}

ConnectionLoop::~ConnectionLoop() { Stop(); }

int ConnectionLoop::Start(const std::string& address, std::uint16_t port) {
  const int rc = listener_.Listen(address, port, 64);
  if (rc != syserr::kSuccess) return rc;
  nextTick_ = Clock::now();
  acceptThread_ = std::thread([this] { AcceptThread(); });
  loopThread_ = std::thread([this] { LoopThread(); });
  for (int i = 0; i < std::max(1, limits_.workers); ++i) workers_.emplace_back([this] { WorkerThread(); });
  return syserr::kSuccess;
}

std::uint16_t ConnectionLoop::Port() const { return listener_.Port(); }

void ConnectionLoop::Stop() {
  stopping_ = true;
  listener_.Close();
  poller_.Wake();
  {
    std::lock_guard lock(jobsLock_);
    jobsReady_.notify_all();
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (loopThread_.joinable()) loopThread_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
  connections_.clear();  // closes every socket; nothing waits on them any more
  std::lock_guard lock(inboxLock_);
  inbox_.clear();
  done_.clear();
}

ConnectionLoop::Counts ConnectionLoop::counts() const {
  std::lock_guard lock(inboxLock_);
  return counts_;
}

void ConnectionLoop::AcceptThread() {
  while (!stopping_) {
    std::unique_ptr<TcpConnection> tcp;
    const int rc = listener_.Accept(tcp, -1);
    if (stopping_) return;
    if (rc != syserr::kSuccess) {
      // Out of descriptors, most likely: the loop ends connections meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!tcp) continue;
    {
      std::lock_guard lock(inboxLock_);
      // The loop adopts every turn; a heap of unadopted ones means it is far behind.
      if (inbox_.size() >= limits_.maxConnections) continue;
      inbox_.push_back(std::move(tcp));
    }
    poller_.Wake();
  }
}

void ConnectionLoop::WorkerThread() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(jobsLock_);
      jobsReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Reply reply;
    try {
      reply = handler_(job.request);
    } catch (const std::exception&) {
      static const char kFailed[] =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      reply = Reply{kFailed, true, nullptr};
    }
    {
      std::lock_guard lock(inboxLock_);
      done_.push_back({job.id, std::move(reply)});
    }
    poller_.Wake();
  }
}

void ConnectionLoop::Adopt(std::unique_ptr<TcpConnection> tcp, Clock::time_point now) {
  if (connections_.size() >= limits_.maxConnections) {
    // Full: the oldest connection still short of a whole request gives way; a page that
    // asks in one go never is that one for long.
    auto victim = std::find_if(connections_.begin(), connections_.end(),
                               [](const Connection& c) { return c.phase == Phase::Reading && c.tcp; });
    if (victim == connections_.end()) return;  // every slot is busy with real work: the newcomer goes
    victim->tcp.reset();
    std::lock_guard lock(inboxLock_);
    ++counts_.connectionsReplaced;
  }
  Connection& c = connections_.emplace_back();
  c.id = nextId_++;
  c.tcp = std::move(tcp);
  c.deadline = now + std::chrono::milliseconds(limits_.requestMs);
}

void ConnectionLoop::Refuse(Connection& c, const char* statusLine, const char* text) {
  const std::string body = std::string(text) + "\n";
  c.out = std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Type: text/plain\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  c.sent = 0;
  c.in.clear();
  c.phase = Phase::Writing;
  c.closeAfter = true;
  c.deadline = Clock::now() + std::chrono::milliseconds(limits_.replyMs);
  std::lock_guard lock(inboxLock_);
  ++counts_.tooLarge;
}

void ConnectionLoop::ReadFrom(Connection& c, Clock::time_point now) {
  char buffer[16384];
  while (c.tcp) {
    std::size_t got = 0;
    const int rc = c.tcp->Read(buffer, sizeof buffer, got, 0);
    if (rc != syserr::kSuccess) {
      c.tcp.reset();  // closed by the peer, or broken
      return;
    }
    if (got == 0) break;
    if (c.phase == Phase::Streaming) continue;  // a page says nothing on its event stream
    c.in.append(buffer, got);
    // Pipelined requests wait while one is served, up to the size of one whole request.
    if (c.in.size() > limits_.maxHead + limits_.maxBody) {
      if (c.phase == Phase::Reading) {
        Refuse(c, "431 Request Header Fields Too Large", "request too large");
      } else {
        c.tcp.reset();
        std::lock_guard lock(inboxLock_);
        ++counts_.tooLarge;
      }
      return;
    }
  }
  if (c.phase == Phase::Reading) TryDispatch(c, now);
}

void ConnectionLoop::TryDispatch(Connection& c, Clock::time_point) {
  std::size_t total = 0;
  switch (FrameRequest(c.in, limits_.maxHead, limits_.maxBody, total)) {
    case Framing::Incomplete:
      return;
    case Framing::TooLarge:
      return Refuse(c, "413 Content Too Large", "request too large");
    case Framing::NoLength:
      return Refuse(c, "411 Length Required", "a request body needs a Content-Length");
    case Framing::Malformed:
      return Refuse(c, "400 Bad Request", "bad Content-Length");
    case Framing::Whole:
      break;
  }
  Job job{c.id, c.in.substr(0, total)};
  c.in.erase(0, total);
  c.phase = Phase::Working;
  {
    std::lock_guard lock(jobsLock_);
    jobs_.push_back(std::move(job));
  }
  jobsReady_.notify_one();
}

void ConnectionLoop::WriteTo(Connection& c, Clock::time_point now) {
  while (c.tcp && c.sent < c.out.size()) {
    std::size_t n = 0;
    if (c.tcp->SendSome(c.out.data() + c.sent, c.out.size() - c.sent, n) != syserr::kSuccess) {
      c.tcp.reset();
      return;
    }
    if (n == 0) return;  // its buffers are full: the poller says when there is room
    c.sent += n;
  }
  if (!c.tcp || c.out.empty()) return;
  c.out.clear();
  c.sent = 0;
  if (c.phase != Phase::Writing) return;
  if (c.closeAfter) {
    c.tcp->Shutdown();  // the peer reads what was sent, then its end
    c.tcp.reset();
    return;
  }
  c.phase = Phase::Reading;
  c.deadline = now + std::chrono::milliseconds(limits_.requestMs);
  TryDispatch(c, now);
}

bool ConnectionLoop::MakeRoomForStream(std::uint64_t newcomer) {
  std::size_t streams = 0;
  Connection* oldest = nullptr;
  Connection* oldestStalled = nullptr;
  for (auto& c : connections_) {
    if (!c.tcp || c.phase != Phase::Streaming || c.id == newcomer) continue;
    ++streams;
    if (!oldest) oldest = &c;
    if (!oldestStalled && !c.out.empty()) oldestStalled = &c;
  }
  if (streams < limits_.maxStreams) return true;
  // Full. A stream that has not taken its last update is most likely one nobody reads; if
  // every stream reads, the oldest goes: its page reconnects by itself (the stream asks for
  // that), while a page turned away would not.
  Connection* victim = oldestStalled ? oldestStalled : oldest;
  if (!victim) return false;
  victim->tcp.reset();
  std::lock_guard lock(inboxLock_);
  ++counts_.streamsReplaced;
  return true;
}

void ConnectionLoop::Finish(Done& done, Clock::time_point now) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const Connection& c) { return c.id == done.id; });
  if (it == connections_.end() || it->phase != Phase::Working) return;
  Connection& c = *it;
  if (!c.tcp) {
    c.phase = Phase::Reading;  // ended while its request was served: removed now
    return;
  }
  c.out = std::move(done.reply.bytes);
  c.sent = 0;
  if (done.reply.stream) {
    if (!MakeRoomForStream(c.id)) {
      std::lock_guard lock(inboxLock_);
      ++counts_.streamsRefused;
      c.tcp.reset();
      return;
    }
    c.cursor = std::move(done.reply.stream);
    c.phase = Phase::Streaming;
    c.synced = false;
    c.in.clear();
    c.pendingSince = now;
  } else {
    c.phase = Phase::Writing;
    c.closeAfter = done.reply.close;
    c.deadline = now + std::chrono::milliseconds(limits_.replyMs);
  }
  WriteTo(c, now);
}

void ConnectionLoop::Tick(Clock::time_point now) {
  nextTick_ = now + std::chrono::milliseconds(limits_.tickMs);
  std::vector<Connection*> synced, lagging;
  std::vector<StreamCursor*> syncedCursors, laggingCursors;
  for (auto& c : connections_) {
    if (!c.tcp || c.phase != Phase::Streaming) continue;
    if (!c.out.empty()) {
      // Still sending the last update: this one is skipped, and a later one brings all
      // that changed meanwhile. A slow page sees fewer updates; the server keeps no more.
      c.synced = false;
      continue;
    }
    (c.synced ? synced : lagging).push_back(&c);
    (c.synced ? syncedCursors : laggingCursors).push_back(c.cursor.get());
  }
  if (synced.empty() && lagging.empty()) return;
  std::vector<std::string> catchUp;
  const std::string shared = ticker_(syncedCursors, laggingCursors, catchUp);
  for (Connection* c : synced) c->out = shared;
  for (std::size_t i = 0; i < lagging.size() && i < catchUp.size(); ++i) {
    lagging[i]->out = std::move(catchUp[i]);
    lagging[i]->synced = true;
  }
  for (Connection* c : synced) c->pendingSince = now;
  for (Connection* c : lagging) c->pendingSince = now;
  for (Connection* c : synced) WriteTo(*c, now);
  for (Connection* c : lagging) WriteTo(*c, now);
}

void ConnectionLoop::LoopThread() {
  std::vector<TcpConnection*> polled;
  std::vector<bool> wantWrite;
  std::vector<std::uint8_t> ready;
  std::vector<Connection*> order;
  while (!stopping_) {
    auto now = Clock::now();
    std::vector<std::unique_ptr<TcpConnection>> accepted;
    std::vector<Done> done;
    {
      std::lock_guard lock(inboxLock_);
      accepted.swap(inbox_);
      done.swap(done_);
    }
    for (auto& tcp : accepted) Adopt(std::move(tcp), now);
    for (auto& d : done) Finish(d, now);

    polled.clear();
    wantWrite.clear();
    order.clear();
    auto wake = nextTick_;
    for (auto& c : connections_) {
      if (!c.tcp) continue;
      polled.push_back(c.tcp.get());
      wantWrite.push_back(c.sent < c.out.size());
      order.push_back(&c);
      if (c.phase == Phase::Reading || c.phase == Phase::Writing) wake = std::min(wake, c.deadline);
    }
    const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    poller_.Wait(polled, wantWrite, ready, static_cast<int>(std::clamp<long long>(waitMs, 0, 1000)));
    if (stopping_) break;

    now = Clock::now();
    for (std::size_t i = 0; i < order.size(); ++i) {
      Connection& c = *order[i];
      if (!c.tcp) continue;
      if (ready[i] & (SocketPoller::kReadable | SocketPoller::kEnded)) ReadFrom(c, now);
      if (c.tcp && (ready[i] & SocketPoller::kWritable)) WriteTo(c, now);
    }
    Counts ended;
    for (auto& c : connections_) {
      if (!c.tcp) continue;
      if (c.phase == Phase::Reading && now >= c.deadline) {
        // Slow or silent: a whole request takes a browser a moment, never seconds.
        c.tcp.reset();
        ++ended.requestTimeouts;
      } else if (c.phase == Phase::Writing && now >= c.deadline) {
        c.tcp.reset();
        ++ended.replyTimeouts;
      } else if (c.phase == Phase::Streaming && !c.out.empty() &&
                 now - c.pendingSince >= std::chrono::milliseconds(limits_.stallMs)) {
        c.tcp.reset();
        ++ended.stalledStreams;
      }
    }
    if (ended.requestTimeouts || ended.replyTimeouts || ended.stalledStreams) {
      std::lock_guard lock(inboxLock_);
      counts_.requestTimeouts += ended.requestTimeouts;
      counts_.replyTimeouts += ended.replyTimeouts;
      counts_.stalledStreams += ended.stalledStreams;
    }
    if (now >= nextTick_) Tick(now);
    // A connection in a worker's hands stays until its reply comes back, to be dropped then.
    connections_.remove_if([](const Connection& c) { return !c.tcp && c.phase != Phase::Working; });
  }
}

}  // namespace vqtool::monitor
