// vqtool's cornered hat and spectrum on a report-line file whose channels have known
// phase steps: channel 1 alternates long and short 10-ms steps (y = +-1e-8 against the
// card's reference), channel 2 keeps a constant frequency offset, so the hat must give
// channel 1 all of the pair's Allan deviation and the other two clocks none, and the
// spectrum of channel 1 must hold the power of its alternation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulators/child_process.hpp"
#include "stability/psd.hpp"

#ifndef VQ_TOOL
#define VQ_TOOL "vqtool"
#endif

namespace {

std::filesystem::path Scratch(const char* name) {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  auto dir = std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().string()) / name;
  std::filesystem::create_directories(dir);
  return dir;
}

// 100 measurements a second of three channels at 1e7 Hz nominal, a time stamp each second.
std::string WriteRecording(const std::filesystem::path& path, int seconds) {
  std::ofstream out(path, std::ios::binary);
  for (int s = 0; s < seconds; ++s) {
    out << "7015; " << s + 100 << "\r\n";
    for (int k = 0; k < 100; ++k) {
      const long long i = s * 100 + k;
      char line[160];
      // Channel 1: 1e-3 cycles more on every odd step; channel 2: 2e-3 cycles more on each;
      // channel 3: exactly nominal. Written from integers, so the file holds them exactly.
      std::snprintf(line, sizeof line, "0300;%14lld.%s;%14lld.%011lld;%14lld.00000000000\r\n", 100000LL * i,
                    i % 2 ? "00100000000" : "00000000000", 100000LL * i + (2 * i) / 1000,
                    ((2 * i) % 1000) * 100000000LL, 100000LL * i);
      out << line;
    }
  }
  return path.string();
}

struct ToolRun {
  int status;
  std::string out;
};

ToolRun Tool(const std::vector<std::string>& args) {
  vq::test::TChildProcess tool;
  std::string error;
  std::vector<std::string> argv = {VQ_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!tool.Start(argv, error)) ADD_FAILURE() << "vqtool did not start: " << error;
  EXPECT_TRUE(tool.Wait(60000));
  return {tool.ExitCode(), tool.Output()};
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

TEST(ClocksTool, TheHatGivesEachChannelItsOwnDeviation) {
  const auto path = WriteRecording(Scratch("clocks") / "hat_VQ_ReportData.txt", 10);
  for (const char* method : {"classic", "groslambert"}) {
    const ToolRun r = Tool({"stability", path, "--hat", "1,2", "--hat-method", method, "--nominal", "1e7", "--csv"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("deviation,clock,tau,dev,lower,upper,variance,terms,edf,negative\n"), std::string::npos)
        << r.out;
    // Averages over one step keep its whole excess: sqrt(2) 1e-8 at tau0, for channel 1 alone.
    EXPECT_NE(r.out.find("\noadev,channel 1,0.01,1.414214e-08,"), std::string::npos) << r.out;
    for (const char* quiet : {"oadev,channel 2,", "oadev,reference,"}) {
      const auto rows = Lines(r.out, quiet);
      ASSERT_FALSE(rows.empty()) << quiet << "\n" << r.out;
      for (const auto& row : rows) {
        double tau = 0, dev = 0;
        ASSERT_EQ(std::sscanf(row.c_str() + std::string(quiet).size(), "%lf,%lf", &tau, &dev), 2) << row;
        // Differences of variances of 2e-16 cancel to their rounding: 1e-10 of them.
        EXPECT_LT(std::fabs(dev), 1e-5 * 1.414214e-08) << method << ": " << row;
      }
    }
  }
}

TEST(ClocksTool, TheSpectrumHoldsThePowerOfThePhase) {
  const auto path = WriteRecording(Scratch("clocks") / "psd_VQ_ReportData.txt", 10);
  const ToolRun r = Tool({"psd", path, "--channel", "1", "--nominal", "1e7", "--segment", "100", "--csv"});
  if (r.status != 0 && !vq::analysis::SpectraAvailable()) GTEST_SKIP() << "this build has no FFT library";
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.out.rfind("f,sx,sy,sphi,L\n", 0), 0u) << r.out;
  // The phase alternates by 1e-10 s about its straight line: (0.5e-10 s)^2 of power, all
  // of it at and next to the Nyquist frequency.
  double power = 0, nyquist = 0;
  const auto rows = Lines(r.out, "");
  ASSERT_EQ(rows.size(), 51u) << r.out;  // the header and 50 bins of 1 Hz
  for (std::size_t k = 1; k < rows.size(); ++k) {
    double f = 0, sx = 0;
    ASSERT_EQ(std::sscanf(rows[k].c_str(), "%lf,%lf", &f, &sx), 2) << rows[k];
    EXPECT_NEAR(f, static_cast<double>(k), 1e-9);
    power += sx * 1.0;
    if (k >= 49) nyquist += sx;
  }
  EXPECT_NEAR(power, 0.25e-20, 0.25e-23);
  EXPECT_GT(nyquist / power, 0.999);
  // Refused before anything is read: an odd segment, a channel missing, a hat of one channel or
  // of a column file.
  EXPECT_EQ(Tool({"psd", path, "--channel", "1", "--segment", "101"}).status, 2);
  EXPECT_EQ(Tool({"psd", path}).status, 2);
  EXPECT_EQ(Tool({"stability", path, "--hat", "1"}).status, 2);
  EXPECT_EQ(Tool({"stability", path, "--hat", "1,2", "--data", "phase"}).status, 2);
}

}  // namespace
