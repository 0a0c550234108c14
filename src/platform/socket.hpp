// TCP connections and listeners over IPv4, and the reachability check of network cards.
// Every failure is returned as a mapped error number of system_error.hpp (0 = success),
// in the Winsock numbering on every platform: 10054 reset, 10060 timed out, 10061 refused,
// 10065 host unreachable, 10048 address in use, 10053 aborted, 10057 not connected,
// 10038 not a socket (closed), kConnectionClosed for a peer that closed its end, and
// kLineTooLong for a line over its cap.
//
// Threads: one thread may read while another writes; Shutdown and Close may come from any
// thread and wake a waiting read, write or accept at once. Close waits until the woken call
// has left, so the socket is never released under a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq::platform {

class TcpListener;

class TcpConnection {
 public:
  ~TcpConnection();  // closes
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // All bytes or an error; never raises SIGPIPE; waits at most timeoutMs (-1 = no limit) in
  // all. The time running out gives 10060; a Shutdown or Close meanwhile gives 995
  // (operation aborted); a write after Shutdown gives 10058.
  int WriteAll(const void* data, std::size_t count, int timeoutMs = -1);
  // What the socket takes at once, without waiting: sent = 0 with 0 returned when its send
  // buffer is full. Never raises SIGPIPE. For one writer that waits with a SocketPoller.
  int SendSome(const void* data, std::size_t count, std::size_t& sent);
  // Up to count bytes; waits up to timeoutMs (-1: until data, peer close, Shutdown or error;
  // 0: only what is there). read = 0 with 0 returned: the time ran out, or Shutdown or Close.
  // The peer closed its end: kConnectionClosed, once everything it sent has been read.
  int Read(void* buffer, std::size_t count, std::size_t& read, int timeoutMs);
  // Reads and drops what arrives until nothing has come for quietMs or maxBytes are gone, also
  // on a connection broken by an overlong line: closed with unread data, a connection would be
  // reset, and the peer could lose what was written to it last. The bytes dropped.
  std::size_t Discard(int quietMs, std::size_t maxBytes);
    // One line ending in LF (a CR before it is removed; the LF is not part of the line),
  // waiting up to timeoutMs in all (-1: no limit). The time running out gives 10060 and keeps
  // a partial line buffered; Shutdown or Close gives 995. A line longer than maxLength gives
  // kLineTooLong, and every later read of the connection gives it too: the stream is no longer
  // at a line start. Bytes after the LF stay buffered for later Read/ReadLine calls.
  int ReadLine(std::string& line, std::size_t maxLength, int timeoutMs);
  // Ends both directions; a waiting read returns as if its time ran out, the peer sees the
  // connection closed. The connection stays open (addresses readable) until Close.
  void Shutdown();
  int Close();
  bool IsOpen() const;
  std::string LocalAddress() const;
  std::uint16_t LocalPort() const;
  std::string PeerAddress() const;
  std::uint16_t PeerPort() const;

 private:
  struct Impl;
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  // One receive from the socket, waiting up to timeoutMs (-1 without limit). received = 0
  // with 0 returned: the time ran out, or `stopped` tells that Shutdown or Close woke it.
  int Receive(void* buffer, std::size_t count, std::size_t& received, int timeoutMs, bool& stopped);

  friend class TcpListener;
  friend class SocketPoller;
  friend int ConnectTcp(const std::string& address, std::uint16_t port, int timeoutMs,
                        std::unique_ptr<TcpConnection>& connection, const std::string& localAddress);

  std::unique_ptr<Impl> impl_;
  // Guards pending_ and brokenError_; held for a whole Read or ReadLine, so reads of two
  // threads never split one line between them.
  std::mutex readLock_;
  std::string pending_;    // received and not yet handed out (what followed a line's LF)
  int brokenError_ = 0;    // sticky error of a line over its cap
};

// Connects within timeoutMs (-1: the system's own limit) by a non-blocking connect and a wait.
// address: dotted IPv4 or a host name (resolved first, outside the time limit; unknown: 11001).
// localAddress: the local end is bound to this dotted address first (an emulated card connects
// back from its own 127.0.0.x); "" = any.
int ConnectTcp(const std::string& address, std::uint16_t port, int timeoutMs,
               std::unique_ptr<TcpConnection>& connection, const std::string& localAddress = {});

// Waits on many connections at once for room to write (or their end), and can be woken from
// another thread. Wake-ups before a Wait are kept: the Wait ends at once.
class SocketPoller {
 public:
  // Bits of ready[i]. Readable includes a peer that closed: a Read tells which.
  enum Readiness : std::uint8_t { kNotReady = 0, kWritable = 1, kEnded = 2, kReadable = 4 };

  SocketPoller();
  ~SocketPoller();
  SocketPoller(const SocketPoller&) = delete;
  SocketPoller& operator=(const SocketPoller&) = delete;

  // Waits up to timeoutMs (-1: without limit) until a connection whose wantWrite is set can
  // take data, any connection can be read or has ended (reset, Shutdown, Close), or Wake.
  // ready[i] tells each connection's state. A mapped error, 0 otherwise.
  int Wait(const std::vector<TcpConnection*>& connections, const std::vector<bool>& wantWrite,
           std::vector<std::uint8_t>& ready, int timeoutMs);
  void Wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // address "" = all interfaces; port 0 = the system picks (Port() reads it back). SO_REUSEADDR
  // on posix (a restarted server gets its port back at once); SO_EXCLUSIVEADDRUSE on Windows
  // (there SO_REUSEADDR would let a second server steal the port). A listener closed before may
  // listen again.
  int Listen(const std::string& address, std::uint16_t port, int backlog = 8);
  std::uint16_t Port() const;
  bool IsOpen() const;
  // Waits up to timeoutMs (-1: until a connection or Close). A null connection with 0: the
  // time ran out or Close woke it. A listener that is not open gives 10038.
  int Accept(std::unique_ptr<TcpConnection>& connection, int timeoutMs);
  void Close();  // wakes a waiting Accept at once

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Dotted IPv4 text check ("a.b.c.d", each 0..255 in decimal, nothing else).
bool IsDottedIPv4(const std::string& text);

struct PingResult {
  bool Reachable = false;
  std::string Method;  // "icmp-dgram", "icmp-raw", "IcmpSendEcho" or "tcp-probe"
  std::uint32_t RoundTripMs = 0;
  std::string Error;   // why it is not reachable; empty when it is
};
// ICMP echo where the system allows it (a datagram ICMP socket, then a raw one; IcmpSendEcho
// from iphlpapi.dll or icmp.dll loaded at run time on Windows). Where the system refuses ICMP,
// a TCP connect to probePort within the same time: connected or refused counts as reachable.
// An address that is not dotted IPv4 gives "Not an ip address: " + address.
PingResult Ping(const std::string& address, std::uint32_t timeoutMs, std::uint16_t probePort);
// Ping, one at a time in the process, as the system's echo service wants them: every
// transport's device pings go through here.
PingResult PingOneAtATime(const std::string& address, std::uint32_t timeoutMs, std::uint16_t probePort);

}  // namespace vq::platform
