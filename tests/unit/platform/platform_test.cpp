/*
 * Smoke tests for the platform layer's free functions: the tick and performance clocks, local
 * time, the running program's path, ANSI text conversion, name resolution, system error texts,
 * dynamic library loading and thread identity. Each test calls the real system service and checks
 * only ranges or shapes of results that can hold on any host, such as a loopback address for
 * localhost or a folder ending in the path delimiter. Timing checks pair a lower bound near the
 * requested sleep with a wide upper bound, so a loaded machine does not fail them.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "platform/dynamic_library.hpp"
#include "platform/platform.hpp"
#include "platform/system_error.hpp"

namespace vq::platform {
namespace {

TEST(PlatformClock, TickAndPerformanceCounterFollowASleep) {
  const std::uint32_t tick0 = TickCount();
  const std::int64_t perf0 = PerformanceCounter();
  SleepMs(50);
  const std::uint32_t ticks = TickCount() - tick0;  // unsigned: correct across the wrap
  // Elapsed counts divided by the frequency give seconds; at 10,000,000 counts per second, for
  // example, a 50 ms sleep is 500,000 counts, or 0.05 s.
  const double seconds = static_cast<double>(PerformanceCounter() - perf0) /
                         static_cast<double>(PerformanceFrequency());
  // The tick lower bound allows for tick steps that may round the 50 ms down.
  EXPECT_GE(ticks, 40u);
  EXPECT_LT(ticks, 5000u);
  EXPECT_GE(seconds, 0.045);
  EXPECT_LT(seconds, 5.0);
}

TEST(PlatformClock, LocalTimeFieldsAreInRange) {
  const LocalTime t = LocalTimeNow();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
  EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
  // Up to 60 allows for a leap second.
  EXPECT_TRUE(t.second >= 0 && t.second <= 60);
  EXPECT_TRUE(t.millisecond >= 0 && t.millisecond <= 999);
}

TEST(PlatformProgram, PathNamesThisProgramAndFolderEndsInDelimiter) {
  const std::string path = HostProgramPath();
  const std::string folder = HostProgramFolder();
  // The test binary's own name must appear in the reported path.
  EXPECT_NE(path.find("vq_test_unit_platform"), std::string::npos) << path;
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), PathDelimiter());
  // The folder must be a prefix of the path, so the path is the folder followed by the file name.
  EXPECT_EQ(path.compare(0, folder.size(), folder), 0) << path << " / " << folder;
}

TEST(PlatformText, AnsiConversionsRoundTrip) {
  // A default string_view has no data pointer, and the conversion must still give an empty string.
  EXPECT_EQ(AnsiToInternal(std::string_view()), "");
  EXPECT_EQ(AnsiToInternal(""), "");
  EXPECT_EQ(InternalToAnsi(""), "");
  // The second text holds non-ASCII bytes; after a trip to the ANSI encoding and back it must come
  // out byte for byte the same.
  for (const std::string text : {"Source-ID 7 not found", "Gr\xC3\xBC\xC3\x9F" "e 25\xC2\xB0"}) {
    const std::string ansi = InternalToAnsi(text);
    EXPECT_EQ(AnsiToInternal(ansi.c_str()), text);
  }
  // Plain ASCII passes through unchanged.
  EXPECT_EQ(InternalToAnsi("plain ASCII;0123"), "plain ASCII;0123");
}

TEST(PlatformNetwork, LocalhostResolvesToLoopback) {
  const auto addresses = ResolveIPv4("localhost");
  ASSERT_FALSE(addresses.empty());
  // rfind with position 0 only matches at the start, so this checks the first address begins with
  // "127.".
  EXPECT_EQ(addresses.front().rfind("127.", 0), 0u) << addresses.front();
}

TEST(PlatformNetwork, HostNameAndAddressesGiveDottedAddressesOrAKnownError) {
  std::string host, error;
  std::vector<std::string> addresses;
  // On success there is a host name, at least one dotted address and no error text; on failure the
  // error must be one of the four known texts.
  if (HostNameAndAddresses(host, addresses, error)) {
    EXPECT_FALSE(host.empty());
    ASSERT_FALSE(addresses.empty());
    // Only the shape is checked, one to three digits per part, not each part's range.
    const std::regex dotted(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})");
    for (const auto& a : addresses) EXPECT_TRUE(std::regex_match(a, dotted)) << a;
    EXPECT_TRUE(error.empty());
  } else {
    EXPECT_TRUE(error == "Winsock is not responding.\"" || error == "WSAEInProgress" ||
                error == "WSAENetDown" || error == "WSANotInitialised")
        << error;
  }
}

TEST(PlatformSystemError, TextsAreBareSentences) {
  for (const int code : {syserr::kFileNotFound, syserr::kAccessDenied, syserr::kSharingViolation}) {
    const std::string text = SystemErrorText(code);
    // Each code must map to some text.
    ASSERT_FALSE(text.empty()) << code;
    // Error lines append ")=<text>" and their own punctuation.
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), '\n') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
}

TEST(PlatformDynamicLibrary, MissingLibraryFailsWithAnErrorText) {
  DynamicLibrary lib;
  // An unknown library name fails to load and leaves an error text behind.
  EXPECT_FALSE(lib.Load("vq_no_such_library_4711"));
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_FALSE(lib.Error().empty());
  // Symbol on a library that never loaded returns null.
  EXPECT_EQ(lib.Symbol("Multi_GetDLLVersion"), nullptr);
}

TEST(PlatformThreads, ThreadIdsDifferAndOnlyTheMainThreadIsMain) {
  // The thread running the tests counts as the main thread.
  EXPECT_TRUE(IsMainThread());
  const std::uint32_t mine = CurrentThreadId();
  EXPECT_NE(mine, 0u);
  std::uint32_t other = 0;
  bool otherIsMain = true;
  std::thread t([&] {
    other = CurrentThreadId();
    otherIsMain = IsMainThread();
  });
  // Joining before reading other and otherIsMain makes the thread's writes visible here.
  t.join();
  EXPECT_NE(other, mine);
  EXPECT_FALSE(otherIsMain);
  // The id is stable: asking again on this thread gives the same value.
  EXPECT_EQ(CurrentThreadId(), mine);
}

}  // namespace
}  // namespace vq::platform
