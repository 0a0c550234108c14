// The monitor's connections, all on one thread: it accepts them, gathers each request
// until it is whole, hands whole requests to a few workers and writes their replies, and
// feeds the event streams on every tick. No connection owns a thread, so a client that
// trickles its request or never reads its replies costs a slot and some bytes, not the
// server: every phase of a connection has a deadline, and the number of connections and
// of event streams is capped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.hpp"

namespace vqtool::monitor {

// What an event stream's client has been sent; the server that opens the stream fills it.
struct StreamCursor {
  virtual ~StreamCursor() = default;
};

class ConnectionLoop {
 public:
  struct Limits {
    int requestMs = 5000;            // a request arrives whole within this, from the connection's being ready
    int replyMs = 10000;             // a reply is taken whole within this
    int stallMs = 10000;             // an event stream that takes nothing this long is ended
    std::size_t maxHead = 8192;      // request line and headers
    std::size_t maxBody = 4096;
    std::size_t maxConnections = 256;
    std::size_t maxStreams = 16;
    int tickMs = 300;                // event streams get an update this often
    int workers = 2;
  };
  struct Reply {
    std::string bytes;
    bool close = false;
    std::unique_ptr<StreamCursor> stream;  // set: the connection becomes an event stream after `bytes`
  };
  // A whole request (head and body) to its reply; runs on a worker thread.
  using Handler = std::function<Reply(const std::string& request)>;
  // One tick's updates. `synced` streams took every update so far and get the returned text;
  // each `lagging` one (new, or it missed an update) gets its own in `catchUp`, after which
  // it is synced. Called on the loop's thread; not called while there is no stream.
  using Ticker = std::function<std::string(const std::vector<StreamCursor*>& synced,
                                           const std::vector<StreamCursor*>& lagging,
                                           std::vector<std::string>& catchUp)>;

  ConnectionLoop(Limits limits, Handler handler, Ticker ticker);
  ~ConnectionLoop();

  // Listens on a dotted IPv4 address (port 0: the system picks) and starts the threads.
  // A mapped system error, 0 on success.
  int Start(const std::string& address, std::uint16_t port);
  std::uint16_t Port() const;
  // Ends every connection and thread at once, whatever the clients are doing.
  void Stop();

  // Counts for the tests and the log: connections ended by the server for each reason.
  struct Counts {
    std::uint64_t requestTimeouts = 0, replyTimeouts = 0, stalledStreams = 0, streamsReplaced = 0,
                  streamsRefused = 0, connectionsReplaced = 0, tooLarge = 0;
  };
  Counts counts() const;

 private:
  enum class Phase { Reading, Working, Writing, Streaming };
  using Clock = std::chrono::steady_clock;
  struct Connection {
    std::uint64_t id = 0;
    std::unique_ptr<vq::kit::TcpConnection> tcp;
    Phase phase = Phase::Reading;
    std::string in;                     // received, not yet handed to a worker
    std::string out;                    // to send
    std::size_t sent = 0;               // of out
    bool closeAfter = false;
    Clock::time_point deadline;         // of the request being gathered, or of the reply being sent
    std::unique_ptr<StreamCursor> cursor;
    bool synced = false;
    Clock::time_point pendingSince;     // of a stream: when out last became non-empty
  };
  struct Job {
    std::uint64_t id;
    std::string request;
  };
  struct Done {
    std::uint64_t id;
    Reply reply;
  };

  void AcceptThread();
  void LoopThread();
  void WorkerThread();
  void Adopt(std::unique_ptr<vq::kit::TcpConnection> tcp, Clock::time_point now);
  void ReadFrom(Connection& c, Clock::time_point now);
  void TryDispatch(Connection& c, Clock::time_point now);
  void WriteTo(Connection& c, Clock::time_point now);
  void Finish(Done& done, Clock::time_point now);
  void Tick(Clock::time_point now);
  void Refuse(Connection& c, const char* statusLine, const char* text);
  bool MakeRoomForStream(std::uint64_t newcomer);

  Limits limits_;
  Handler handler_;
  Ticker ticker_;
  vq::kit::TcpListener listener_;
  vq::kit::SocketPoller poller_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_, loopThread_;
  std::vector<std::thread> workers_;

  // Owned by the loop thread alone.
  std::list<Connection> connections_;   // oldest first
  std::uint64_t nextId_ = 1;
  Clock::time_point nextTick_;

  mutable std::mutex inboxLock_;        // guards inbox_, done_ and counts_
  std::vector<std::unique_ptr<vq::kit::TcpConnection>> inbox_;  // accepted, not yet adopted
  std::vector<Done> done_;              // replies from the workers
  Counts counts_;

  std::mutex jobsLock_;                 // guards jobs_
  std::condition_variable jobsReady_;
  std::deque<Job> jobs_;
};

}  // namespace vqtool::monitor
