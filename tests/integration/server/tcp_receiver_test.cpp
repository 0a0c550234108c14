// The receiver and the archive device against a data server the test scripts, or the library's
// own: a peer that is not the server, answers that are no answer, programs that connect to the
// data port once the server has gone, and readers that are slow or whose buffer is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulators/fake_data_server.hpp"
#include "emulators/free_port.hpp"
#include "foundation/datetime_picture.hpp"
#include "platform/system_error.hpp"
#include "protocol/archive_record.hpp"
#include "transport/server/archive_store.hpp"
#include "transport/server/tcp_device.hpp"
#include "transport/server/tcp_receiver.hpp"
#include "transport/server/tcp_server.hpp"

namespace vq {
namespace {

using Clock = std::chrono::steady_clock;
using test::TFakeDataServer;

// Lines handed on by a receiver, as its data thread delivers them.
struct TLines {
  std::mutex lock;  // guards lines
  std::vector<std::string> lines;
  std::atomic<bool> closed{false};
  TReceiveHandler Handler() {
    return [this](std::string_view data, bool ended) {
      if (ended) {
        closed = true;
        return;
      }
      std::lock_guard<std::mutex> guard(lock);
      lines.emplace_back(data);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};

std::filesystem::path Scratch(const std::string& name) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const auto dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / "tcp_receiver" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

template <typename Done>
bool WaitFor(Done done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A read that found nothing makes an archive device ask for the hour's records.
bool PollUntilAsked(TVQ_TcpDevice& device, const std::atomic<bool>& asked) {
  return WaitFor([&] {
    device.CheckDeviceClosed();
    return asked.load();
  }, 5000);
}

// An archive device read as its reader reads it, until it closes (or a minute has passed):
// the bytes it handed out.
std::string ReadUntilClosed(TVQ_TcpDevice& device) {
  std::string received;
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (device.PortIsOpened() && Clock::now() < end) {
    const int queued = device.ReceiveBuffer().Amount();
    const std::string got = queued > 0 ? device.DeviceRead(std::min(queued, 255)) : std::string();
    if (got.empty()) {
      device.CheckDeviceClosed();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    received += got;
  }
  return received;
}

// A program on this host that connects to the receiver's data port from 127.0.0.1, before
// the server at 127.0.0.2 connects back, is closed unread; the server's lines arrive.
TEST(TcpReceiverThreads, OnlyTheServerFeedsTheDataPort) {
  const std::uint16_t dataPort = test::FreeLoopbackPort();
  ASSERT_NE(dataPort, 0);
  std::unique_ptr<platform::TcpConnection> injector, back;
  std::promise<bool> injectorClosed;
  TFakeDataServer server;
  const bool started = server.Start("127.0.0.2", [&](const std::string& request, platform::TcpConnection& c) {
    if (request.rfind("CONNECT ", 0) != 0) {
      TFakeDataServer::Write(c, "OK\r\n");
      return;
    }
    // Before the server answers: the injector greets as the server would and sends a line.
    if (platform::ConnectTcp("127.0.0.1", dataPort, 3000, injector, "127.0.0.1") == 0) {
      TFakeDataServer::Write(*injector, "AUTH=VQ-TCP-Server\r\n7004; injected\r\n");
      std::string line;
      const int e = injector->ReadLine(line, 100, 2000);
      // Closed unread: the end comes as a reset when what it sent was still queued.
      injectorClosed.set_value(e == platform::syserr::kConnectionClosed || e == platform::syserr::kConnectionReset);
    } else {
      injectorClosed.set_value(false);
    }
    back = TFakeDataServer::ConnectBack(request, "127.0.0.2");
    TFakeDataServer::Write(c, "OK\r\n");
    if (back) TFakeDataServer::Write(*back, "7004; served\r\n");
  });
  ASSERT_TRUE(started) << "the fake server did not start on 127.0.0.2";

  TLines got;
  TVQ_TcpReceiver receiver(-1, "127.0.0.2", server.Port(), got.Handler());
  receiver.SetDataPort(dataPort);
  ASSERT_TRUE(receiver.OpenPort("", false, "", false, "")) << receiver.ErrorMessage();
  EXPECT_TRUE(injectorClosed.get_future().get()) << "the injector's connection was kept open";
  ASSERT_TRUE(back);
  WaitFor([&] { return !got.Get().empty(); }, 5000);
  EXPECT_EQ(got.Get(), std::vector<std::string>{"7004; served"});
  receiver.ClosePort();
}

// The data port listens where the server reaches it only, and takes the server's connection
// and nothing after it: a program on this host that connects through another local address,
// one that waits in the port's backlog while the server's connection is read, and one that
// connects once the server has gone all get nothing in, and the reader is told at once that
// the server has gone.
TEST(TcpReceiverThreads, NothingComesInBesideOrAfterTheServersConnection) {
  TVQ_TcpServer server(-1);
  server.SetStorageRoot(Scratch("forged").string());
  ASSERT_TRUE(server.StartServer(0, "127.0.0.1")) << server.ErrorMessage();
  TLines got;
  TVQ_TcpReceiver receiver(-1, "127.0.0.1", server.Port(), got.Handler());
  ASSERT_TRUE(receiver.OpenPort("", false, "", false, "")) << receiver.ErrorMessage();
  ASSERT_TRUE(WaitFor([&] { return server.GetClientCount() == 1; }, 5000));
  server.TakeDllData("7004; served");
  ASSERT_TRUE(WaitFor([&] { return !got.Get().empty(); }, 5000));

  // Whoever gets a connection in greets as the server would and sends a line.
  std::vector<std::unique_ptr<platform::TcpConnection>> forgers;
  const auto forge = [&](const std::string& via) {
    std::unique_ptr<platform::TcpConnection> c;
    if (platform::ConnectTcp(via, receiver.DataPort(), 3000, c) != 0) return false;
    TFakeDataServer::Write(*c, "AUTH=VQ-TCP-Server\r\n7004; forged\r\n");
    forgers.push_back(std::move(c));
    return true;
  };
  EXPECT_FALSE(forge("127.0.0.5")) << "the data port takes connections on an address the server does not use";
  forge("127.0.0.1");  // waits in the backlog, if the port still listens
  server.StopServer();
  ASSERT_TRUE(WaitFor([&] { return got.closed.load(); }, 5000));
  forge("127.0.0.1");
  // Each forger is refused or closed unread, however long it waits.
  for (auto& c : forgers) {
    std::string line;
    const int e = c->ReadLine(line, 100, 3000);
    EXPECT_TRUE(e == platform::syserr::kConnectionClosed || e == platform::syserr::kConnectionReset) << e;
  }
  EXPECT_EQ(got.Get(), std::vector<std::string>{"7004; served"});
  EXPECT_TRUE(receiver.CheckDataTransferInterrupted());
  EXPECT_EQ(receiver.ErrorCode(), VQ_Err_ServerDown);
  EXPECT_EQ(receiver.ErrorMessage(), "TCP-Server has closed");
  receiver.ClosePort();
}

// What comes instead of an answer line is told as such: neither as a silence ("timed out")
// nor pasted into the message with its control characters.
TEST(TcpReceiverThreads, AnAnswerThatIsNoLineIsToldAsSuch) {
  struct Case {
    const char* name;
    std::string answer;
    bool closeAfter;
    std::string expected;  // follows "Request CONNECT <address> failed: "
  };
  const Case cases[] = {
      {"an empty line", "\r\n", false, "the answer is an empty line"},
      {"binary bytes, then the end", std::string("\x00\xFF\x10garbage", 10), true,
       "the answer is no text line (10 bytes without a line end: 00FF1067617262616765)"},
      {"a line with control characters", std::string("OK\x01\x02\r\n", 6), false,
       "the answer is no text line (a line of 4 bytes that is no text: 4F4B0102)"},
      {"a line longer than any answer", std::string(5000, 'x') + "\r\n", false,
       "the answer is no text line (more than 4096 bytes without a line end)"},
  };
  for (const Case& c : cases) {
    TFakeDataServer server;
    ASSERT_TRUE(server.Start("127.0.0.1", [&](const std::string&, platform::TcpConnection& connection) {
      TFakeDataServer::Write(connection, c.answer);
      if (c.closeAfter) connection.Close();
    }));
    TLines got;
    TVQ_TcpReceiver receiver(-1, "127.0.0.1", server.Port(), got.Handler());
    EXPECT_FALSE(receiver.OpenPort("", false, "", false, "")) << c.name;
    const std::string message = receiver.ErrorMessage();
    EXPECT_EQ(message.rfind("Request CONNECT 127.0.0.1:", 0), 0u) << c.name << ": " << message;
    const auto failed = message.find(" failed: ");
    ASSERT_NE(failed, std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.substr(failed + 9), c.expected) << c.name;
  }
}

// An archive device whose reader has not polled while the records filled its receive buffer
// exactly, and which waits with the next record, closes at once.
TEST(TcpArchiveDeviceThreads, ClosesPromptlyWithAFullBuffer) {
  std::mutex lock;  // guards data
  std::unique_ptr<platform::TcpConnection> data;
  std::atomic<bool> asked{false};
  TFakeDataServer server;
  ASSERT_TRUE(server.Start("127.0.0.1", [&](const std::string& request, platform::TcpConnection& c) {
    if (request.rfind("ARCHIVE ", 0) == 0) {
      std::lock_guard<std::mutex> guard(lock);
      data = TFakeDataServer::ConnectBack(request, "127.0.0.1");
    } else if (request.rfind("GETDATA ", 0) == 0) {
      // One record of exactly the buffer's size in whole entries, then one more record.
      const std::size_t entries = TVQ_BaseDevice::kReceiveBufferSize / 256;
      std::string entry(256, 'x');
      entry[0] = static_cast<char>(255);
      entry[1] = '\x7F';
      entry[2] = '\xF4';
      auto record = [&](std::size_t count) {
        TArchiveRecord r;
        r.Start = r.End = UtcNow() - 1.0 / 24;
        for (std::size_t i = 0; i < count; ++i) r.Data += entry;
        return EncodeArchiveRecord(r);
      };
      std::lock_guard<std::mutex> guard(lock);
      // The second record stays in the socket: the reader waits for room to hand it on.
      if (data) TFakeDataServer::Write(*data, record(entries) + record(4));
      asked = true;
    } else if (request.rfind("DISCONN ", 0) == 0) {
      std::lock_guard<std::mutex> guard(lock);
      data.reset();
    }
    TFakeDataServer::Write(c, "OK\r\n");
  }));
  TVQ_TcpDevice device(-1, 0, nullptr, true, "127.0.0.1", server.Port(), UtcNow() - 2.0 / 24, UtcNow());
  std::string message;
  ASSERT_TRUE(device.OpenPort(message)) << message;
  ASSERT_TRUE(PollUntilAsked(device, asked));
  ASSERT_TRUE(WaitFor([&] { return device.ReceiveBuffer().Amount() == static_cast<int>(TVQ_BaseDevice::kReceiveBufferSize); },
                      5000))
      << device.ReceiveBuffer().Amount();

  auto closed = std::async(std::launch::async, [&] { device.ClosePort(); });
  if (closed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The close does not come back: ending the program is all that is left.
    std::fprintf(stderr, "ClosePort has not returned after 10 s\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// A reader that does not poll for longer than a request's answer time, while the hour's
// records wait for room in its buffer, still gets the whole hour, the next hour, and then
// the end: the walk does not end for an answer that waited for the reader.
TEST(TcpArchiveDeviceThreads, AReaderSlowerThanTheAnswerTimeGetsTheWholeHour) {
  std::mutex lock;  // guards data
  std::shared_ptr<platform::TcpConnection> data;
  std::atomic<bool> asked{false};
  // Far more than the buffer and the sockets between hold, so that the server's answer
  // waits for the reader.
  const std::size_t entries = TVQ_BaseDevice::kReceiveBufferSize / 256 * 24;
  const double hour = std::floor(UtcNow() * 24.0) / 24.0 - 2.0 / 24;
  TFakeDataServer server;
  ASSERT_TRUE(server.Start("127.0.0.1", [&](const std::string& request, platform::TcpConnection& c) {
    std::shared_ptr<platform::TcpConnection> d;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (request.rfind("ARCHIVE ", 0) == 0) data = TFakeDataServer::ConnectBack(request, "127.0.0.1");
      d = data;
    }
    if (request.rfind("GETDATA ", 0) == 0 && d) {
      // The first hour's records fill the buffer; the second hour holds a few more.
      const bool second = asked.exchange(true);
      std::string entry(256, 'x');
      entry[0] = static_cast<char>(255);
      entry[1] = '\x7F';
      entry[2] = '\xF4';
      TArchiveRecord r;
      r.Start = r.End = hour + (second ? 70.0 : 10.0) / 1440;
      for (std::size_t i = 0; i < (second ? 4 : entries); ++i) r.Data += entry;
      // The answer comes once the records are written, which the reader's pace decides.
      const std::string bytes = EncodeArchiveRecord(r);
      if (d->WriteAll(bytes.data(), bytes.size(), 60000) != 0) return;
    }
    TFakeDataServer::Write(c, "OK\r\n");
  }));
  TVQ_TcpDevice device(-1, 0, nullptr, true, "127.0.0.1", server.Port(), hour, hour + 1.5 / 24);
  std::string message;
  ASSERT_TRUE(device.OpenPort(message)) << message;
  ASSERT_TRUE(PollUntilAsked(device, asked));
  std::this_thread::sleep_for(std::chrono::milliseconds(TVQ_TcpReceiver::kAnswerMs + 2000));
  ASSERT_TRUE(device.PortIsOpened()) << device.ErrorMessage();
  EXPECT_EQ(ReadUntilClosed(device).size(), (entries + 4) * 256);
  EXPECT_EQ(device.ErrorMessage(), "End of archive data");
  device.ClosePort();
}

// An archive transfer goes at its reader's pace: a reader that takes nothing for seconds (its
// application busy elsewhere) gets every entry of the hour, then the end; a reader slower
// than the server waits for is told that, not that the server went away. The hour holds far
// more than the reader's buffer, the sockets and the server's window together.
TEST(TcpArchiveDeviceThreads, ASlowReaderGetsTheWholeHourOrIsToldWhyNot) {
  struct TCase {
    const char* name;
    int stallMs;  // how long the server waits for a reader that takes nothing
    bool whole;
  };
  const TCase cases[] = {{"paused", TTcpServerLimits{}.ArchiveStallMs, true}, {"given up", 300, false}};
  const double hour = std::floor(UtcNow() * 24.0) / 24.0 - 2.0 / 24;
  std::string entries;
  TArchiveRecord record;
  record.Start = record.End = hour + 1.0 / 1440;
  for (int i = 0; i < 96 * 1024; ++i) {
    std::string entry(256, '.');
    entry[0] = static_cast<char>(255);
    entry[1] = '\x7F';
    entry[2] = '\xF4';
    const std::string n = std::to_string(i);
    entry.replace(3, n.size(), n);
    record.Data += entry;
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = Scratch(std::string("slow archive ") + c.name);
    TVQ_TcpServer server(-1);
    TTcpServerLimits limits;
    limits.ArchiveStallMs = c.stallMs;
    server.SetLimits(limits);
    server.SetStorageRoot(root.string());
    server.SetStorageEnabled(true);
    ASSERT_TRUE(server.StartServer(0, "127.0.0.1")) << server.ErrorMessage();
    const auto folder = root / std::to_string(server.Port()) / std::string(kStoreArchiveFolder);
    std::filesystem::create_directories(folder);
    {
      std::ofstream file(folder / ArchiveFileNameFor(hour), std::ios::binary);
      const std::string bytes = EncodeArchiveRecord(record);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    TVQ_TcpDevice device(-1, 0, nullptr, true, "127.0.0.1", server.Port(), hour, hour + 0.5 / 24);
    std::string message;
    ASSERT_TRUE(device.OpenPort(message)) << message;
    // The hour is asked for; then the reader takes nothing for a while.
    ASSERT_TRUE(WaitFor([&] {
      device.CheckDeviceClosed();
      // Full: the next chunk waits for room.
      return device.ReceiveBuffer().Amount() + TVQ_TcpReceiver::kArchiveChunk > TVQ_BaseDevice::kReceiveBufferSize;
    }, 10000)) << device.ErrorMessage();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::string received = ReadUntilClosed(device);
    EXPECT_FALSE(device.PortIsOpened());
    // Whole entries in order, as far as they came.
    EXPECT_EQ(received.size() % 256, 0u);
    EXPECT_TRUE(record.Data.compare(0, received.size(), received) == 0) << "the entries arrived changed";
    if (c.whole) {
      EXPECT_EQ(received.size(), record.Data.size());
      EXPECT_EQ(device.ErrorMessage(), "End of archive data");
    } else {
      EXPECT_LT(received.size(), record.Data.size());
      const std::string why = "ERR sending archive data failed: the reader at 127.0.0.1:" +
                              std::to_string(device.DataPort()) + " took no archive data for 300 ms";
      EXPECT_EQ(device.ErrorMessage().rfind("Request GETDATA ", 0), 0u) << device.ErrorMessage();
      EXPECT_NE(device.ErrorMessage().find(" failed: " + why), std::string::npos) << device.ErrorMessage();
    }
    device.ClosePort();
    server.StopServer();
  }
}

}  // namespace
}  // namespace vq
