/*
 * Tests TCircularBuffer, a ring buffer whose size is a power of two. Writes are all or nothing,
 * and readers either read under the lock, peek and then confirm, or scan the queued bytes in
 * place. A Clear that throws data away sets a flag that blocks reads until BufferCleared reports
 * it once. Inserted frames go in after the last frame end byte and wait while a frame is still
 * partial. The tests also cover overflow and high-water statistics and the receive event, which
 * says whether a reader can go on. Small single-thread buffers are checked with Seq and Drain, and
 * one two-thread test pushes 50 MiB through 4 KiB.
 */
#include "foundation/circular_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/device_statistics.hpp"
#include "platform/event.hpp"

namespace vq {
namespace {

using namespace std::string_literals;

// Consecutive byte values make a shifted or reordered byte show up in a compare; past 255 the
// values wrap through the char cast.
std::string Seq(std::size_t n, std::uint8_t first = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i);
  return s;
}

// Everything currently queued, consumed.
std::string Drain(TCircularBuffer& b) {
  // While a clear is unreported, reads return nothing (see 832), so the tests call Drain only
  // after BufferCleared has been read.
  return b.ReadAnsiString(static_cast<std::uint32_t>(b.Amount()));
}

// kPartial is a frame start with no end byte; kInserted is a second complete frame, and all three
// are used by the insert tests.
const std::string kFrame = "\x00\x05\x70\x16\x00\x00\x01\x74\xBF"s;  // ESC, LEN, payload, CHK, end
const std::string kPartial = "\x00\x05\x70"s;
const std::string kInserted = "\x00\x05\x70\x21\xFF\xFF\xFF\x6E\xBF"s;

TEST(CircularBuffer, SizeIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ(TCircularBuffer(0, nullptr, 16, true).BufferSize(), 16u);
  // Requests are rounded up: 100 becomes 128, and 0 becomes 1.
  EXPECT_EQ(TCircularBuffer(0, nullptr, 100, true).BufferSize(), 128u);
  EXPECT_EQ(TCircularBuffer(0, nullptr, 0, false).BufferSize(), 1u);
}

TEST(CircularBuffer, WriteIsAllOrNothing) {
  struct Case {
    const char* name;
    std::function<bool(TCircularBuffer&, const std::string&)> write;
  };
  const Case cases[] = {
      {"Write", [](TCircularBuffer& b, const std::string& s) {
         return b.Write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
       }},
      {"WriteAnsiString", [](TCircularBuffer& b, const std::string& s) { return b.WriteAnsiString(s); }},
      {"WriteAnsiString(offset,len)",
       [](TCircularBuffer& b, const std::string& s) { return b.WriteAnsiString("xx" + s, 3, s.size()); }},
  };
  // In a 64-byte buffer holding 10 bytes, 54 bytes are free: a 55-byte write is refused with
  // nothing stored, and 54 bytes fill it exactly. The offset variant picks s out of "xx" + s with
  // offset 3, because offsets start at 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCircularBuffer b(0, nullptr, 64, true);
    ASSERT_TRUE(c.write(b, Seq(10)));
    EXPECT_EQ(b.AvailableSpace(), 54);
    EXPECT_FALSE(c.write(b, Seq(55, 100)));
    EXPECT_EQ(b.Amount(), 10);
    EXPECT_TRUE(c.write(b, Seq(54, 100)));
    EXPECT_EQ(b.AvailableSpace(), 0);
    EXPECT_EQ(Drain(b), Seq(10) + Seq(54, 100));
  }
}

// Offsets start at 1 and the range is clipped to the string: (4,10) gives "def", an offset of 0 or
// less starts at the first byte, and a start past the end or a negative length writes nothing, yet
// still succeeds.
TEST(CircularBuffer, OffsetRangeIsClippedToTheString) {
  struct Case {
    std::int64_t offset, len;
    std::string expected;
  };
  const Case cases[] = {
      {1, 3, "abc"}, {2, 2, "bc"}, {4, 10, "def"}, {7, 5, ""}, {100, 1, ""}, {0, 2, "ab"}, {-5, 99, "abcdef"},
      {3, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.len));
    TCircularBuffer b(0, nullptr, 16, true);
    EXPECT_TRUE(b.WriteAnsiString("abcdef", c.offset, c.len));
    EXPECT_EQ(Drain(b), c.expected);
  }
}

// After 11 bytes are written and consumed, the next 14 fill positions 11 to 15 and then 0 to 8 of
// the 16-byte storage; peek and read must join them back in order.
TEST(CircularBuffer, DataCrossingTheEndOfStorageComesBackInOrder) {
  TCircularBuffer b(0, nullptr, 16, true);
  ASSERT_TRUE(b.WriteAnsiString(Seq(11)));
  ASSERT_TRUE(b.ConfirmPeekedData(11));
  ASSERT_TRUE(b.WriteAnsiString(Seq(14, 50)));  // 5 bytes at the end, 9 from the start
  std::uint8_t first = 0;
  ASSERT_TRUE(b.PeekChar(first));
  EXPECT_EQ(first, 50);
  EXPECT_EQ(b.PeekAnsiString(14), Seq(14, 50));
  auto bytes = b.Read(14);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), Seq(14, 50));
  EXPECT_EQ(b.Amount(), 0);
}

// ScanQueued shows the callback up to the given number of queued bytes in order and consumes what
// the callback returns, at most what it saw: 10 seen and 3 used leaves 11, and 4 seen with 100
// asked consumes 4.
TEST(CircularBuffer, ScanSeesQueuedBytesInOrderAndConsumesWhatItUsed) {
  TCircularBuffer b(0, nullptr, 16, true);
  std::vector<std::uint8_t> scratch;
  ASSERT_TRUE(b.WriteAnsiString(Seq(11)));
  ASSERT_TRUE(b.ConfirmPeekedData(11));
  ASSERT_TRUE(b.WriteAnsiString(Seq(14, 50)));  // wraps: 5 bytes at the end, 9 from the start
  std::string seen;
  auto scan = [&](std::size_t use) {
    return [&, use](std::span<const std::uint8_t> q) {
      seen.assign(q.begin(), q.end());
      return use;
    };
  };
  EXPECT_EQ(b.ScanQueued(10, scratch, scan(3)), 3u);
  EXPECT_EQ(seen, Seq(10, 50));
  EXPECT_EQ(b.Amount(), 11);
  // More than the scan saw is never consumed.
  EXPECT_EQ(b.ScanQueued(4, scratch, scan(100)), 4u);
  EXPECT_EQ(seen, Seq(4, 53));
  EXPECT_EQ(Drain(b), Seq(7, 57));

  ASSERT_TRUE(b.WriteAnsiString(Seq(3)));
  b.Clear();
  ASSERT_TRUE(b.WriteAnsiString(Seq(3)));
  seen.clear();
  // A scan while a clear is unreported does not call the callback; once BufferCleared has been
  // read, the next scan sees the new bytes, and a return of 0 consumes none.
  EXPECT_EQ(b.ScanQueued(10, scratch, scan(1)), 0u) << "nothing while BufferCleared is set";
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(b.BufferCleared());
  EXPECT_EQ(b.ScanQueued(10, scratch, scan(0)), 0u);
  EXPECT_EQ(seen, Seq(3));
  EXPECT_EQ(b.Amount(), 3);
}

// The tries stand in front of the full peek: where they refuse, the full peek must still
// find the event, the flag and the bytes as they were.
TEST(CircularBuffer, TriesAnswerFromTheQueueOrLeaveEverythingAsItWas) {
  platform::Event ev;
  TCircularBuffer b(0, &ev, 16, true);
  std::vector<std::uint8_t> scratch;
  std::string seen;
  const auto scan = [&](std::span<const std::uint8_t> q) {
    seen.assign(q.begin(), q.end());
    return std::size_t{2};
  };
  std::array<std::uint8_t, 4> four{};
  ASSERT_TRUE(b.WriteAnsiString("abc"));
  // With 3 bytes queued, both tries refuse a need of 4 without calling the scan, and unlike a
  // failed full peek they leave the event set.
  EXPECT_FALSE(b.TryPeekQueued(four));
  EXPECT_FALSE(b.TryScanQueued(4, 16, scratch, scan));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(ev.IsSet()) << "a refusing try must not put the reader to sleep";
  EXPECT_EQ(b.Amount(), 3);

  std::array<std::uint8_t, 2> two{};
  ASSERT_TRUE(b.TryPeekQueued(two));
  EXPECT_EQ(std::string(two.begin(), two.end()), "ab");
  // The first count is the minimum needed: 3 queued bytes meet it, the scan sees "abc" and takes
  // 2.
  ASSERT_TRUE(b.TryScanQueued(3, 16, scratch, scan));
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(Drain(b), "c");

  ASSERT_TRUE(b.WriteAnsiString("old"));
  b.Clear();
  ASSERT_TRUE(b.WriteAnsiString("new"));
  seen.clear();
  // After a clear the tries refuse, and the flag stays for BufferCleared; once that has been read,
  // TryPeekQueued works again.
  EXPECT_FALSE(b.TryPeekQueued(two));
  EXPECT_FALSE(b.TryScanQueued(1, 16, scratch, scan));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(b.BufferCleared()) << "the discontinuity is still there to be learned";
  EXPECT_TRUE(b.TryPeekQueued(two));
}

// Peeks, reads and confirms that ask for more than is queued return nothing or fail and leave all
// 3 bytes; confirming 2 consumes exactly 2.
TEST(CircularBuffer, PeeksAndConfirmRefuseWhatIsNotThere) {
  TCircularBuffer b(0, nullptr, 16, true);
  std::uint8_t c = 0;
  EXPECT_FALSE(b.PeekChar(c));
  ASSERT_TRUE(b.WriteAnsiString("abc"));
  EXPECT_TRUE(b.PeekAnsiString(4).empty());
  EXPECT_TRUE(b.PeekData(0).empty());
  EXPECT_TRUE(b.ReadAnsiString(4).empty());
  EXPECT_FALSE(b.ConfirmPeekedData(4));
  EXPECT_EQ(b.Amount(), 3);
  EXPECT_TRUE(b.ConfirmPeekedData(2));
  EXPECT_EQ(Drain(b), "c");
}

// A single read of 70000 bytes from a 128 KiB buffer returns and consumes them all.
TEST(CircularBuffer, ReadOfMoreThan64KiBConsumesAllOfIt) {
  TCircularBuffer b(0, nullptr, 1 << 17, true);
  const std::string data = Seq(70000) + "tail";
  ASSERT_TRUE(b.WriteAnsiString(data));
  EXPECT_EQ(b.ReadAnsiString(70000), Seq(70000));
  EXPECT_EQ(Drain(b), "tail");
}

// Clearing an empty buffer sets no flag, because no data was lost; after a clear that drops data,
// reads of the new bytes fail until BufferCleared has returned true, once.
TEST(CircularBuffer, ClearSetsBufferClearedOnlyWhenDataWasThrownAway) {
  TCircularBuffer b(0, nullptr, 16, true);
  b.Clear();
  EXPECT_FALSE(b.BufferCleared());

  ASSERT_TRUE(b.WriteAnsiString("old"));
  b.Clear();
  EXPECT_EQ(b.Amount(), 0);
  ASSERT_TRUE(b.WriteAnsiString("new"));
  std::uint8_t c = 0;
  EXPECT_FALSE(b.PeekChar(c));
  EXPECT_TRUE(b.PeekAnsiString(3).empty());
  EXPECT_TRUE(b.ReadAnsiString(3).empty());
  EXPECT_TRUE(b.BufferCleared());
  EXPECT_FALSE(b.BufferCleared());  // reported once
  EXPECT_TRUE(b.PeekChar(c));
  EXPECT_EQ(Drain(b), "new");

  // Ignoring received data acts like a clear: the next peek fails and the flag is raised.
  b.SetReceivedDataIgnored();
  ASSERT_TRUE(b.WriteAnsiString("x"));
  EXPECT_TRUE(b.PeekAnsiString(1).empty());
  EXPECT_TRUE(b.BufferCleared());
  EXPECT_EQ(Drain(b), "x");

  // A reader that looked before a clear (the writer's, on another thread) and confirms after
  // it takes nothing: the bytes it looked at are gone, and those queued now are not its.
  ASSERT_TRUE(b.WriteAnsiString("seen"));
  ASSERT_EQ(b.PeekAnsiString(4), "seen");
  b.Clear();
  ASSERT_TRUE(b.WriteAnsiString("next"));
  EXPECT_FALSE(b.ConfirmPeekedData(4));
  EXPECT_TRUE(b.BufferCleared());
  EXPECT_EQ(Drain(b), "next");
}

// The insert lands after the last end byte, between the complete frame and the partial one.
TEST(CircularBuffer, InsertedFrameGoesBetweenCompleteFrameAndPartialOne) {
  TCircularBuffer b(0, nullptr, 64, true);
  ASSERT_TRUE(b.WriteAnsiString(kFrame + kPartial));
  ASSERT_TRUE(b.InsertAnsiString(kInserted));
  EXPECT_EQ(Drain(b), kFrame + kInserted + kPartial);
}

// With no end byte queued, whether the buffer is empty or ends in a complete frame, the insert is
// appended.
TEST(CircularBuffer, InsertedFrameAfterLastEndByteOrIntoEmptyBufferIsAppended) {
  TCircularBuffer b(0, nullptr, 64, true);
  ASSERT_TRUE(b.InsertAnsiString(kInserted));
  ASSERT_TRUE(b.WriteAnsiString(kFrame));
  ASSERT_TRUE(b.InsertAnsiString(kInserted));
  EXPECT_EQ(Drain(b), kInserted + kFrame + kInserted);
}

// After only 3 bytes of a frame the insert waits; a write without the end byte keeps it waiting,
// and the write that brings the end byte places it right after that byte, before the partial frame
// that follows.
TEST(CircularBuffer, InsertWaitsForThePartialFrameToComplete) {
  TCircularBuffer b(0, nullptr, 64, true);
  const std::string rest = kFrame.substr(3);
  ASSERT_TRUE(b.WriteAnsiString(kFrame.substr(0, 3)));
  ASSERT_TRUE(b.InsertAnsiString(kInserted));
  EXPECT_EQ(b.Amount(), 3);
  EXPECT_EQ(b.PendingInsertSize(), kInserted.size());
  ASSERT_TRUE(b.WriteAnsiString(rest.substr(0, 2)));  // still no end byte
  EXPECT_EQ(b.PendingInsertSize(), kInserted.size());
  ASSERT_TRUE(b.WriteAnsiString(rest.substr(2) + kPartial));
  EXPECT_EQ(b.PendingInsertSize(), 0u);
  EXPECT_EQ(Drain(b), kFrame + kInserted + kPartial);
}

// 3 queued + 9 waiting + 6 new = 18 bytes, more than 16, so the completing write is refused whole;
// the waiting frame survives the overflow clear and goes in first.
TEST(CircularBuffer, WaitingInsertIsRefusedWholeWhenTheCompletingWriteDoesNotFit) {
  TCircularBuffer b(0, nullptr, 16, true);
  ASSERT_TRUE(b.WriteAnsiString(kPartial));
  ASSERT_TRUE(b.InsertAnsiString(kInserted));
  const std::string rest = kFrame.substr(3);  // 6 bytes: 3 + 9 + 6 > 16
  EXPECT_FALSE(b.WriteAnsiString(rest));
  EXPECT_EQ(b.Amount(), 3);
  b.BufferOverflow();
  EXPECT_TRUE(b.BufferCleared());
  // After the overflow the waiting frame goes first into the emptied buffer.
  ASSERT_TRUE(b.WriteAnsiString(rest));
  EXPECT_EQ(Drain(b), kInserted + rest);
}

// Without end bytes there is nothing to wait for, so the insert is appended at once.
TEST(CircularBuffer, InsertWithoutEndBytesAppends) {
  TCircularBuffer b(0, nullptr, 64, true);
  b.SetNoEOL();
  ASSERT_TRUE(b.WriteAnsiString("TRV2"));
  ASSERT_TRUE(b.InsertAnsiString("more"));
  EXPECT_EQ(b.PendingInsertSize(), 0u);
  EXPECT_EQ(Drain(b), "TRV2more");
}

// 12 of 16 bytes are queued, leaving 4 free for a 9-byte insert, so it is refused and nothing is
// left waiting.
TEST(CircularBuffer, InsertThatDoesNotFitChangesNothing) {
  TCircularBuffer b(0, nullptr, 16, true);
  ASSERT_TRUE(b.WriteAnsiString(kFrame + kPartial));
  EXPECT_FALSE(b.InsertAnsiString(kInserted));
  EXPECT_EQ(b.PendingInsertSize(), 0u);
  EXPECT_EQ(Drain(b), kFrame + kPartial);
}

// 24 bytes are consumed in 32-byte storage, so the frame's first 8 bytes sit at the end and its
// end byte at position 0; the insert must still find that byte.
TEST(CircularBuffer, InsertAcrossTheEndOfStorage) {
  TCircularBuffer b(0, nullptr, 32, true);
  ASSERT_TRUE(b.WriteAnsiString(Seq(24)));
  ASSERT_TRUE(b.ConfirmPeekedData(24));
  ASSERT_TRUE(b.WriteAnsiString(kFrame + kPartial));  // wraps after 8 bytes
  ASSERT_TRUE(b.InsertAnsiString(kInserted));
  EXPECT_EQ(Drain(b), kFrame + kInserted + kPartial);
}

// An overflow empties the buffer, counts itself, stores its time and sets AllTimeChanged;
// AllTimeHigh and the high time stay 0 here.
TEST(CircularBuffer, OverflowCountsAndClears) {
  TCircularBuffer b(0, nullptr, 16, true);
  ASSERT_TRUE(b.WriteAnsiString(Seq(12)));
  b.BufferOverflow();
  const auto s = b.Statistics();
  EXPECT_EQ(s.FOverflowCount, 1);
  EXPECT_EQ(s.FAllTimeHigh, 0);
  EXPECT_EQ(s.FHighDateTime, 0);
  EXPECT_TRUE(s.FAllTimeChanged);
  EXPECT_NE(s.FOverflowDateTime, 0);
  EXPECT_EQ(b.Amount(), 0);
  EXPECT_TRUE(b.BufferCleared());

  b.BufferOverflow();  // nothing queued: counts, but no discontinuity to report
  EXPECT_EQ(b.Statistics().FOverflowCount, 2);
  EXPECT_FALSE(b.BufferCleared());
}

// GetAmounts reports 10 current and 40 high; once empty, HighAmount falls to 0 while AllTimeHigh
// stays 40, and after ResetAllTimeChanged a lower peak of 20 does not set the changed flag.
TEST(CircularBuffer, HighAmountFallsBackWhenEmptyAllTimeHighDoesNot) {
  TCircularBuffer b(0, nullptr, 64, true);
  ASSERT_TRUE(b.WriteAnsiString(Seq(40)));
  ASSERT_TRUE(b.ConfirmPeekedData(30));
  std::int32_t amount = 0, high = 0;
  b.GetAmounts(amount, high);
  EXPECT_EQ(amount, 10);
  EXPECT_EQ(high, 40);
  ASSERT_TRUE(b.ConfirmPeekedData(10));
  EXPECT_EQ(b.HighAmount(), 0);
  auto s = b.Statistics();
  EXPECT_EQ(s.FAllTimeHigh, 40);
  EXPECT_TRUE(s.FAllTimeChanged);
  b.ResetAllTimeChanged();
  ASSERT_TRUE(b.WriteAnsiString(Seq(20)));
  s = b.Statistics();
  EXPECT_EQ(s.FHighAmount, 20);
  EXPECT_EQ(s.FAllTimeHigh, 40);
  EXPECT_FALSE(s.FAllTimeChanged);
}

// Writes set the event, a peek that finds enough leaves it set, a peek that finds too little and
// Clear reset it, and a refused write leaves it as it was.
TEST(CircularBuffer, ReceiveEventFollowsTheData) {
  platform::Event ev;
  TCircularBuffer b(0, &ev, 16, true);
  ASSERT_TRUE(b.WriteAnsiString("ab"));
  EXPECT_TRUE(ev.IsSet());
  EXPECT_NE(b.ReceivedTime(), 0);
  EXPECT_EQ(b.PeekAnsiString(2), "ab");
  EXPECT_TRUE(ev.IsSet());  // a successful peek leaves it
  EXPECT_TRUE(b.PeekAnsiString(3).empty());
  EXPECT_FALSE(ev.IsSet());  // too little: the reader sleeps until the next write
  ASSERT_FALSE(b.WriteAnsiString(Seq(15)));
  EXPECT_FALSE(ev.IsSet());  // a refused write signals nothing
  ASSERT_TRUE(b.WriteAnsiString("c"));
  EXPECT_TRUE(ev.IsSet());
  b.Clear();
  EXPECT_FALSE(ev.IsSet());

  // With SetDoResetEvent(false), the event is still set after the short peek and the Clear.
  b.SetDoResetEvent(false);
  ASSERT_TRUE(b.WriteAnsiString("d"));
  b.BufferCleared();
  EXPECT_TRUE(b.PeekAnsiString(5).empty());
  b.Clear();
  EXPECT_TRUE(ev.IsSet());
}

// Numbers use '.' as thousands separator, a zero date prints as the start of the date serial, and
// unset DeviceMs prints as -1.
TEST(CircularBuffer, StatisticsTexts) {
  TBufferStatistics s;
  s.FAmount = 1234567;
  s.FHighAmount = 999;
  s.FAllTimeHigh = 1000;
  s.FAllTimeChanged = true;
  s.FOverflowCount = 3;
  EXPECT_EQ(s.ToString(),
            "Amount=1.234.567, High=999, AllTimeHigh=1.000, Date=1899-12-30 00:00:00, AllChanged=True, "
            "Overflows=3, Date=1899-12-30 00:00:00");

  TVQ_Statistics d;
  d.FReceivedTotalBytes = 5000000;
  d.FReSyncCount = 2;
  d.FReSyncDateTime = 45658.5;  // 2025-01-01 12:00
  EXPECT_EQ(d.ToString(),
            "ReceiveBuffer: " + d.FRBufferStat.ToString() + ", TotalBytes=5.000.000 TransmitBuffer: " +
                d.FTBufferStat.ToString() +
                " ReSyncs=2 at 2025-01-01 12:00:00 RunningSince 1899-12-30 00:00:00 DeviceMs=-1");
  d.FRunningSinceDeviceMs = 86400000;
  EXPECT_NE(d.ToString().find("DeviceMs=86.400.000"), std::string::npos);
}

// One writer and one reader move a long numbered stream through a small buffer; every
// byte must arrive exactly once and in order, whatever the chunking on either side.
TEST(CircularBufferThreads, StreamArrivesWholeAndInOrder) {
  // 50 MiB through 4096 bytes forces many wraps and many full and empty states on both sides.
  constexpr std::uint64_t kTotal = 50ull * 1024 * 1024;
  constexpr std::uint32_t kSize = 4096;
  platform::Event ev;
  TCircularBuffer b(0, &ev, kSize, true);
  // The pos / 251 term shifts the pattern every 251 bytes, so a block delivered 251 bytes off does
  // not match: byteAt(1) is 7, but byteAt(251) is 1758 % 251 = 1.
  auto byteAt = [](std::uint64_t pos) { return static_cast<std::uint8_t>((pos * 7 + pos / 251) % 251); };
  // On timeout both loops stop through failed instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(1500);
    std::uint64_t pos = 0;
    std::uint32_t rnd = 12345;
    while (pos < kTotal && !failed) {
      rnd = rnd * 1103515245u + 12345u;
      const std::size_t n = std::min<std::uint64_t>(1 + (rnd >> 16) % chunk.size(), kTotal - pos);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = byteAt(pos + i);
      // The write is all or nothing, so the same chunk is retried until it fits.
      while (!b.Write(std::span(chunk.data(), n))) {
        if (std::chrono::steady_clock::now() > deadline) {
          failed = true;
          return;
        }
        std::this_thread::yield();
      }
      pos += n;
    }
  });

  std::vector<std::uint8_t> got(2000);
  std::uint64_t pos = 0;
  std::uint32_t rnd = 777;
  while (pos < kTotal && !failed) {
    rnd = rnd * 1103515245u + 12345u;
    const std::size_t n = std::min<std::uint64_t>(1 + (rnd >> 16) % got.size(), kTotal - pos);
    const std::span<std::uint8_t> dest(got.data(), n);
    // Alternate the two ways readers consume: one locked read, or peek then confirm.
    const bool ok = (rnd & 0x100) != 0 ? b.ReadInto(dest) : (b.PeekInto(dest) && b.ConfirmPeekedData(n));
    if (!ok) {
      // A failed read has reset the event, so waiting on it (for up to 50) sleeps until the writer
      // adds data.
      ev.Wait(50);
      if (std::chrono::steady_clock::now() > deadline) failed = true;
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Each byte is checked against its absolute stream position; the first mismatch ends the
      // run.
      if (got[i] != byteAt(pos + i)) {
        ADD_FAILURE() << "wrong byte at " << pos + i;
        failed = true;
        break;
      }
    }
    pos += n;
  }
  // After join, the buffer must be empty and no overflow counted, since the writer retried instead
  // of overflowing.
  writer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(pos, kTotal);
  EXPECT_EQ(b.Amount(), 0);
  EXPECT_EQ(b.Statistics().FOverflowCount, 0);
}

}  // namespace
}  // namespace vq
