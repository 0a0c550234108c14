/*
 * Tests the TCP layer and its helpers: connecting, listening and accepting, timed reads and
 * writes, line reading with a length cap, shutdown and close from another thread, SocketPoller,
 * dotted IPv4 parsing, and Ping with its TCP fallback. Most tests build a Pair, which listens on a
 * system-chosen loopback port, connects a client to it and accepts the server end, so each test
 * owns two connected TcpConnections plus the listener. Calls return 0 on success or a syserr code,
 * timeouts are in milliseconds, and -1 waits without limit. Timing checks assert a lower bound at
 * the timeout and a loose upper bound measured with MsSince on the steady clock.
 */
#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_common.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since start on the steady clock; duration_cast truncates, so 59.9 ms counts
// as 59 and a check against 60 needs the full 60 to have passed.
long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A connected pair over loopback: the client's end and the end the listener accepted.
struct Pair {
  // Bound to an ephemeral port in the constructor; both connections stay tied to this listener's
  // port.
  TcpListener listener;
  std::unique_ptr<TcpConnection> client;
  std::unique_ptr<TcpConnection> server;

  // Port 0 lets the system pick a free port, read back through Port(); a non-empty clientAddress
  // is the local address the client connects from.
  explicit Pair(const std::string& clientAddress = {}) {
    EXPECT_EQ(listener.Listen("127.0.0.1", 0), 0);
    EXPECT_NE(listener.Port(), 0);
    EXPECT_EQ(ConnectTcp("127.0.0.1", listener.Port(), 2000, client, clientAddress), 0);
    // The connection already waits in the listener's queue, so the accept returns at once.
    EXPECT_EQ(listener.Accept(server, 2000), 0);
    EXPECT_TRUE(client && server);
  }
  // WriteAll with a 2 s limit, checked to return 0.
  void Send(TcpConnection& to, const std::string& bytes) { EXPECT_EQ(to.WriteAll(bytes.data(), bytes.size(), 2000), 0); }
};

// One Read of up to 256 bytes; when the timeout passes with nothing there the result is still 0
// and the string comes back empty.
std::string ReadAvailable(TcpConnection& c, int timeoutMs) {
  char buffer[256];
  std::size_t n = 0;
  EXPECT_EQ(c.Read(buffer, sizeof buffer, n, timeoutMs), 0);
  return std::string(buffer, n);
}

TEST(TcpSocket, RoundTripWithAddressesBothWays) {
  Pair p;
  // Each side's peer is the other's local end: the server sees the client's ephemeral port and the
  // client sees the listener's port.
  EXPECT_EQ(p.client->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(p.client->PeerPort(), p.listener.Port());
  EXPECT_EQ(p.server->PeerPort(), p.client->LocalPort());
  EXPECT_EQ(p.server->LocalPort(), p.listener.Port());
  p.Send(*p.client, "hello");
  EXPECT_EQ(ReadAvailable(*p.server, 2000), "hello");
  p.Send(*p.server, "back");
  EXPECT_EQ(ReadAvailable(*p.client, 2000), "back");
}

TEST(TcpSocket, ReadWithoutDataEndsAtItsTimeout) {
  Pair p;
  // Even a zero timeout gives 0 with no bytes rather than a timeout error.
  for (const int timeoutMs : {0, 80}) {
    const auto start = Clock::now();
    EXPECT_EQ(ReadAvailable(*p.client, timeoutMs), "");
    EXPECT_GE(MsSince(start), timeoutMs);
    EXPECT_LT(MsSince(start), timeoutMs + 1000);
  }
}

// A megabyte is far more than the socket buffers hold, so WriteAll must wait for the reader
// and resume where the last short send stopped.
TEST(TcpSocket, LargeWriteArrivesIntactWhileTheOtherSideReads) {
  Pair p;
  std::string data(1 << 20, '\0');
  // The pattern i*7 + i/251 makes a skipped or repeated chunk change the bytes; byte 251, for
  // example, is 251*7 + 1 = 1758, which keeps its low 8 bits, 222.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  // The reader runs on its own thread because WriteAll only finishes once the reader drains the
  // socket buffers.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < data.size()) {
      std::size_t n = 0;
      // A read error, or 5 s with nothing read, ends the loop, so the comparison below fails
      // instead of the test hanging.
      if (p.server->Read(buffer.data(), buffer.size(), n, 5000) != 0 || n == 0) break;
      got.append(buffer.data(), n);
    }
    return got;
  });
  EXPECT_EQ(p.client->WriteAll(data.data(), data.size(), 10000), 0);
  // EXPECT_TRUE on == avoids printing two megabyte strings when they differ.
  EXPECT_TRUE(reader.get() == data);
}

struct LineCase {
  const char* name;
  std::vector<std::string> chunks;  // written one by one with a pause between
  // Longest line accepted, not counting CR and LF: "abcd\r\n" passes with 4, "abcde\n" does not.
  std::size_t maxLength;
  std::vector<std::string> lines;   // expected lines, in order
  int lastResult;                   // result of the ReadLine after those lines
  std::string leftover;             // what a plain Read finds afterwards
};

TEST(TcpSocket, ReadLineTable) {
  // A line of exactly maxLength passes and CR before LF is dropped; one byte more gives
  // kLineTooLong whether the LF comes in the same packet, in a later one, or never.
  const LineCase cases[] = {
      {"two lines, CR removed", {"abc\r\ndef\n"}, 10, {"abc", "def"}, syserr::kSocketTimedOut, ""},
      {"bytes after LF stay", {"abc\nXYZ"}, 10, {"abc"}, syserr::kSocketTimedOut, "XYZ"},
      {"empty line", {"\r\n"}, 10, {""}, syserr::kSocketTimedOut, ""},
      {"exactly the cap with CR", {"abcd\r\n"}, 4, {"abcd"}, syserr::kSocketTimedOut, ""},
      {"split over packets", {"ab", "c\r", "\nd"}, 10, {"abc"}, syserr::kSocketTimedOut, "d"},
      {"over the cap with LF", {"abcde\n"}, 4, {}, syserr::kLineTooLong, ""},
      {"over the cap, LF later", {"abcde", "\n"}, 4, {}, syserr::kLineTooLong, ""},
      {"over the cap, no LF", {"abcdefgh"}, 4, {}, syserr::kLineTooLong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    for (const auto& chunk : c.chunks) {
      p.Send(*p.client, chunk);
      // The pause gives each chunk time to arrive before the next is sent, so ReadLine has to join
      // pieces from several reads.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string line;
    for (const auto& expected : c.lines) {
      EXPECT_EQ(p.server->ReadLine(line, c.maxLength, 1000), 0);
      EXPECT_EQ(line, expected);
    }
    // The short 50 ms limit after the expected lines: kSocketTimedOut here shows no further
    // complete line is buffered.
    EXPECT_EQ(p.server->ReadLine(line, c.maxLength, 50), c.lastResult);
    if (c.lastResult == syserr::kLineTooLong) {
      // The stream is mid-line from here on: every later read says so.
      std::size_t n = 0;
      char b[8];
      EXPECT_EQ(p.server->Read(b, sizeof b, n, 0), syserr::kLineTooLong);
    } else {
      // Bytes after the last LF stay buffered and a plain Read returns them, such as "d" in the
      // split case.
      EXPECT_EQ(ReadAvailable(*p.server, 0), c.leftover);
    }
  }
}

TEST(TcpSocket, ReadLineTimeOutKeepsThePartialLine) {
  Pair p;
  p.Send(*p.client, "ab");
  std::string line;
  const auto start = Clock::now();
  // With only "ab" buffered the call waits its full 100 ms and times out; the next call appends
  // "c" to the kept "ab" and returns "abc".
  EXPECT_EQ(p.server->ReadLine(line, 100, 100), syserr::kSocketTimedOut);
  EXPECT_GE(MsSince(start), 100);
  p.Send(*p.client, "c\n");
  EXPECT_EQ(p.server->ReadLine(line, 100, 1000), 0);
  EXPECT_EQ(line, "abc");
}

TEST(TcpSocket, PeerCloseComesAfterTheBytesItSent) {
  Pair p;
  p.Send(*p.server, "xy\nz");
  // Closing right after the send: the client must still get all bytes before it sees the end.
  p.server->Close();
  std::string line;
  EXPECT_EQ(p.client->ReadLine(line, 10, 1000), 0);
  EXPECT_EQ(line, "xy");
  // "z" without an LF is followed by the close, so ReadLine reports kConnectionClosed and leaves
  // "z" for a plain Read.
  EXPECT_EQ(p.client->ReadLine(line, 10, 1000), syserr::kConnectionClosed);
  EXPECT_EQ(ReadAvailable(*p.client, 0), "z");
  std::size_t n = 0;
  char b[4];
  // With the buffered bytes drained, a read reports kConnectionClosed instead of a zero-byte
  // success.
  EXPECT_EQ(p.client->Read(b, sizeof b, n, 1000), syserr::kConnectionClosed);
}

TEST(TcpSocket, WriteToAGonePeerIsAnErrorNotASignal) {
  Pair p;
  // Destroying the accepted end leaves the client writing to a peer that is gone.
  p.server.reset();
  const std::string block(4096, 'x');
  int rc = 0;
  // The first writes may still be taken by the local stack; the reset follows.
  for (int i = 0; i < 100 && rc == 0; ++i) {
    rc = p.client->WriteAll(block.data(), block.size(), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Either code is accepted; reaching this line at all shows the write did not raise a signal that
  // ends the process.
  EXPECT_TRUE(rc == syserr::kConnectionReset || rc == syserr::kConnectionAborted) << rc;
}

// Shutdown and Close from another thread end a wait without limit at once.
TEST(TcpSocket, ShutdownAndCloseWakeBlockedCalls) {
  enum class Blocked { Read, ReadLine, Write };
  enum class Stop { Shutdown, Close };
  struct Case {
    Blocked blocked;
    Stop stop;
    int expected;
  };
  // A blocked Read woken by Shutdown or Close returns 0 with no bytes, seen here as 0; ReadLine
  // and WriteAll return kOperationAborted.
  const Case cases[] = {
      {Blocked::Read, Stop::Shutdown, 0},     {Blocked::Read, Stop::Close, 0},
      {Blocked::ReadLine, Stop::Shutdown, syserr::kOperationAborted},
      {Blocked::ReadLine, Stop::Close, syserr::kOperationAborted},
      {Blocked::Write, Stop::Shutdown, syserr::kOperationAborted},
      {Blocked::Write, Stop::Close, syserr::kOperationAborted},
  };
  for (const auto& c : cases) {
    // The trace value is blocked*10 + stop, so Write with Close shows as 2*10 + 1 = 21.
    SCOPED_TRACE(static_cast<int>(c.blocked) * 10 + static_cast<int>(c.stop));
    Pair p;
    if (c.blocked == Blocked::Write) {
      // The peer never reads: fill the buffers until a write can only wait.
      const std::string block(65536, 'w');
      // With 50 ms per block, the loop ends at the first WriteAll that cannot finish because the
      // peer's receive buffer and the local send buffer are full.
      while (p.client->WriteAll(block.data(), block.size(), 50) == 0) {
      }
    }
    std::promise<void> started;
    auto call = std::async(std::launch::async, [&] {
      // started only shows the thread began; the 100 ms sleep below gives the call time to
      // actually block.
      started.set_value();
      std::size_t n = 0;
      char b[16] = {};
      std::string line;
      switch (c.blocked) {
        case Blocked::Read: {
          const int rc = p.client->Read(b, sizeof b, n, -1);
          // A success becomes the byte count, so a wake with no data gives 0, while an error code
          // passes through unchanged.
          return rc != 0 ? rc : static_cast<int>(n);
        }
        case Blocked::ReadLine:
          return p.client->ReadLine(line, 100, -1);
        case Blocked::Write:
          // Even 16 more bytes cannot go out into the full buffers, so this call waits.
          return p.client->WriteAll(b, sizeof b, -1);
      }
      // Unreached for the three listed values; it gives the lambda an int on every path.
      return -1;
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    if (c.stop == Stop::Shutdown) p.client->Shutdown();
    else p.client->Close();
    // A call that never wakes fails here after 2 s instead of hanging the test.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(call.get(), c.expected);
    // Measured from just before Shutdown or Close, the call must end within 1 s.
    EXPECT_LT(MsSince(start), 1000);
  }
}

TEST(TcpSocket, AfterShutdownWritesFailAndThePeerSeesTheEnd) {
  Pair p;
  p.client->Shutdown();
  EXPECT_TRUE(p.client->IsOpen());
  // Shutdown keeps the socket open but makes further writes fail with kSocketShutdown, and the
  // peer sees the end of the stream.
  EXPECT_EQ(p.client->WriteAll("x", 1, 100), syserr::kSocketShutdown);
  std::size_t n = 0;
  char b[4];
  EXPECT_EQ(p.server->Read(b, sizeof b, n, 1000), syserr::kConnectionClosed);
  EXPECT_EQ(p.client->Close(), 0);
  EXPECT_FALSE(p.client->IsOpen());
  // After Close both read and write report kNotSocket.
  EXPECT_EQ(p.client->Read(b, sizeof b, n, 0), syserr::kNotSocket);
  EXPECT_EQ(p.client->WriteAll("x", 1, 0), syserr::kNotSocket);
}

// Each connection's state comes back at its own index, also when an ended connection (one
// with nothing left to wait on) stands between the others; a Wake given before a Wait ends
// that Wait, and only that one.
TEST(SocketPoller, StatesByIndexAndAWakeKeptForOneWait) {
  Pair quiet, talking, ended;
  SocketPoller poller;
  std::vector<std::uint8_t> ready;
  talking.Send(*talking.server, "x");
  // ready gets one state per given connection, in order; a true flag also asks for writability,
  // and a false flag only for readability.
  ASSERT_EQ(poller.Wait({talking.client.get()}, {false}, ready, -1), 0);  // until the byte is there
  EXPECT_EQ(ready, std::vector<std::uint8_t>{SocketPoller::kReadable});

  ended.client->Shutdown();
  ASSERT_EQ(poller.Wait({quiet.client.get(), ended.client.get(), talking.client.get()}, {true, true, false}, ready, -1), 0);
  // quiet is only writable, ended reports kEnded although it stands between the others, and
  // talking still has its unread byte.
  EXPECT_EQ(ready, (std::vector<std::uint8_t>{SocketPoller::kWritable, SocketPoller::kEnded, SocketPoller::kReadable}));

  poller.Wake();
  ASSERT_EQ(poller.Wait({quiet.client.get()}, {false}, ready, -1), 0);
  // The earlier Wake makes this unlimited Wait return at once with quiet not ready.
  EXPECT_EQ(ready, std::vector<std::uint8_t>{SocketPoller::kNotReady});
  const auto start = Clock::now();
  ASSERT_EQ(poller.Wait({quiet.client.get()}, {false}, ready, 60), 0);
  // The Wake was used up by the previous Wait, so this one runs its full 60 ms.
  EXPECT_GE(MsSince(start), 60);
}

TEST(TcpSocket, AcceptTimesOutIsWokenByCloseAndListensAgain) {
  TcpListener listener;
  std::unique_ptr<TcpConnection> c;
  // Accept before any Listen fails with kNotSocket.
  EXPECT_EQ(listener.Accept(c, 0), syserr::kNotSocket);
  ASSERT_EQ(listener.Listen("127.0.0.1", 0), 0);
  EXPECT_TRUE(listener.IsOpen());
  auto start = Clock::now();
  EXPECT_EQ(listener.Accept(c, 60), 0);
  // A timed-out Accept is no error: it returns 0 with c still null, after at least 60 ms.
  EXPECT_EQ(c, nullptr);
  EXPECT_GE(MsSince(start), 60);

  auto waiting = std::async(std::launch::async, [&] {
    std::unique_ptr<TcpConnection> accepted;
    const int rc = listener.Accept(accepted, -1);
    // The waiter counts as woken only if its unlimited Accept ended with 0 and no connection.
    return rc == 0 && accepted == nullptr;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = Clock::now();
  listener.Close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_FALSE(listener.IsOpen());
  EXPECT_EQ(listener.Accept(c, 0), syserr::kNotSocket);  // no busy loop around a closed listener

  // Close leaves the listener reusable, and an empty address is accepted for listening again.
  ASSERT_EQ(listener.Listen("", 0), 0);
  std::unique_ptr<TcpConnection> client;
  EXPECT_EQ(ConnectTcp("127.0.0.1", listener.Port(), 2000, client), 0);
  EXPECT_EQ(listener.Accept(c, 2000), 0);
  EXPECT_NE(c, nullptr);
}

TEST(TcpSocket, SecondListenerOnABusyPortIsRefused) {
  TcpListener first, second;
  ASSERT_EQ(first.Listen("127.0.0.1", 0), 0);
  EXPECT_EQ(second.Listen("127.0.0.1", first.Port()), syserr::kAddressInUse);
}

TEST(TcpSocket, ConnectErrors) {
  TcpListener closed;
  ASSERT_EQ(closed.Listen("127.0.0.1", 0), 0);
  const std::uint16_t freePort = closed.Port();
  // The port taken and released by closed serves as one with nothing listening on it.
  closed.Close();
  struct Case {
    const char* address;
    const char* local;
    int expected;
  };
  // Nothing listens on freePort, so a plain connect is refused; "127.0.0.1.5" has five parts and
  // is no valid local address; a local address this host lacks cannot be bound.
  const Case cases[] = {
      {"127.0.0.1", "", syserr::kConnectionRefused},
      {"127.0.0.1", "127.0.0.1.5", syserr::kSocketInvalidArgument},
      {"127.0.0.1", "192.0.2.250", syserr::kAddressNotAvailable},  // not an address of this host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " from " + c.local);
    std::unique_ptr<TcpConnection> connection;
    EXPECT_EQ(ConnectTcp(c.address, freePort, 2000, connection, c.local), c.expected);
    // A failed connect leaves connection null.
    EXPECT_EQ(connection, nullptr);
  }
}

// A listener whose backlog is full drops further handshakes, so the connect can only end by
// its own deadline.
TEST(TcpSocket, ConnectEndsAtItsDeadline) {
  TcpListener listener;
  // A backlog of 1 makes the queue fill after very few connects.
  ASSERT_EQ(listener.Listen("127.0.0.1", 0, 1), 0);
  std::vector<std::unique_ptr<TcpConnection>> queued;
  for (int i = 0; i < 16; ++i) {
    std::unique_ptr<TcpConnection> c;
    const auto start = Clock::now();
    const int rc = ConnectTcp("127.0.0.1", listener.Port(), 300, c);
    if (rc == 0) {
      // Connects the queue still takes are kept open in queued, so they keep occupying it.
      queued.push_back(std::move(c));
      continue;
    }
    EXPECT_EQ(rc, syserr::kSocketTimedOut);
    EXPECT_GE(MsSince(start), 300);
    EXPECT_LT(MsSince(start), 1300);
    // The first failed connect must be a timeout lasting at least its 300 ms; after it the test
    // ends.
    return;
  }
  // Reached only when all 16 connects succeeded.
  GTEST_SKIP() << "this system never let the backlog fill";
}

TEST(TcpSocket, ConnectsFromTheGivenLocalAddressAndByName) {
  Pair p("127.0.0.2");
  EXPECT_EQ(p.client->LocalAddress(), "127.0.0.2");
  EXPECT_EQ(p.server->PeerAddress(), "127.0.0.2");

  std::unique_ptr<TcpConnection> byName, accepted;
  // localhost goes through name resolution; the accept takes the connection off the listener's
  // queue.
  EXPECT_EQ(ConnectTcp("localhost", p.listener.Port(), 2000, byName), 0);
  EXPECT_EQ(p.listener.Accept(accepted, 2000), 0);
}

TEST(TcpSocket, DottedIPv4Check) {
  // Leading zeros are accepted while a part has at most three digits ("010" yes, "0004" no); a
  // stray space, a sign, an empty part, a letter or a trailing dot makes the text invalid.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},    {"255.255.255.255", true}, {"010.1.1.1", true},
      {"256.1.1.1", false}, {"1.2.3", false},     {"1.2.3.4.5", false},      {"1.2.3.4 ", false},
      {"1..3.4", false},    {"a.b.c.d", false},   {"", false},               {"1.2.3.0004", false},
      {"-1.2.3.4", false},  {"1.2.3.4.", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsDottedIPv4(text), valid) << text;
  std::uint32_t ip = 0;
  ASSERT_TRUE(detail::ParseDottedIPv4("010.1.2.255", ip));
  EXPECT_EQ(ip, 0x0A0102FFu);  // decimal, not octal
}

TEST(Ping, LoopbackAnswersByWhateverMethodTheSystemAllows) {
  const PingResult r = Ping("127.0.0.1", 1500, 1);
  RecordProperty("method", r.Method);  // which method this system allows, in the test report
  EXPECT_TRUE(r.Reachable) << r.Method << ": " << r.Error;
  EXPECT_TRUE(r.Method == "icmp-dgram" || r.Method == "icmp-raw" || r.Method == "IcmpSendEcho" ||
              r.Method == "tcp-probe")
      << r.Method;
  EXPECT_TRUE(r.Error.empty());
}

TEST(Ping, NotAnAddressIsNotSent) {
  // The text is a name, not a dotted address, so Ping reports it in Error with Reachable false and
  // sends nothing.
  const PingResult r = Ping("card.local", 1500, 1024);
  EXPECT_FALSE(r.Reachable);
  EXPECT_EQ(r.Error, "Not an ip address: card.local");
}

// The fallback where ICMP is refused: a listening port and a refusing one both show the host.
TEST(Ping, TcpProbeCountsConnectedAndRefusedAsReachable) {
  TcpListener listener;
  ASSERT_EQ(listener.Listen("127.0.0.1", 0), 0);
  // One port listens and the other was released by closed, so the probe meets one accepted connect
  // and one refusal, and both show the host is up.
  const std::uint16_t open = listener.Port();
  TcpListener closed;
  ASSERT_EQ(closed.Listen("127.0.0.1", 0), 0);
  const std::uint16_t refusing = closed.Port();
  closed.Close();
  for (const std::uint16_t port : {open, refusing}) {
    // Deadline(1500) gives the probe a limit of 1500 ms.
    const PingResult r = detail::ProbeTcp("127.0.0.1", port, detail::Deadline(1500));
    EXPECT_TRUE(r.Reachable) << port << ": " << r.Error;
    EXPECT_EQ(r.Method, "tcp-probe");
  }
}

TEST(Ping, StatusTexts) {
  // Known status codes map to fixed sentences; an unknown one gives "Unknown status" followed by
  // the number.
  EXPECT_EQ(detail::IcmpStatusText(11010), "The request timed out.");
  EXPECT_EQ(detail::IcmpStatusText(11018), "A bad destination.");
  // Only the start of this text is fixed, so it is checked as a prefix.
  EXPECT_EQ(detail::IcmpStatusText(11050).rfind("A general failure.", 0), 0u);
  EXPECT_EQ(detail::IcmpStatusText(11019), "Unknown status 11019");
}

}  // namespace
}  // namespace vq::platform
