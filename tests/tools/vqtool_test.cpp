// vqtool run as a user runs it, as a program of its own: its command line, its answers to
// Ctrl+C and SIGTERM, where its texts go, and the system tree of its emulated USB card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "emulators/child_process.hpp"
#include "emulators/pty_endpoint.hpp"

#ifndef VQ_TOOL
#define VQ_TOOL "vqtool"
#endif
#ifndef VQ_LIBRARY_FILE
#define VQ_LIBRARY_FILE "libVQ_Library_64.so"
#endif

namespace {

namespace fs = std::filesystem;
using vq::test::TChildOptions;
using vq::test::TChildProcess;

struct Ran {
  int status = -1;
  std::string out, err;
};

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < line.size()) {
    const auto space = std::min(line.find(' ', start), line.size());
    if (space > start) words.push_back(line.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

// The Windows build (run under Wine): no udev, no user "nobody", no Python for the plot.
const bool kWindowsBuild = fs::path(VQ_TOOL).extension() == ".exe";

// The tests that stop vqtool as a user does (Ctrl+C, SIGTERM) need a signal to send it.
constexpr const char* kNoInterrupt = "no Ctrl+C or SIGTERM can be sent to a program on this system";

class VqtoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TChildProcess probe;
    std::string error;
    ASSERT_TRUE(probe.Start({VQ_TOOL, "--help"}, error)) << "vqtool does not start: " << error;
    probe.Wait(30000);
    const char* tmp = std::getenv("VQ_TEST_TMP");
    dir_ = (tmp != nullptr ? fs::path(tmp) : fs::temp_directory_path()) / "vqtool" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static bool Start(TChildProcess& child, const std::vector<std::string>& args,
                    std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {VQ_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    const bool started = child.Start(argv, TChildOptions{std::move(environment), true}, error);
    EXPECT_TRUE(started) << error;
    return started;
  }
  static Ran Run(const std::vector<std::string>& args, std::vector<std::string> environment = {}) {
    TChildProcess child;
    Ran r;
    if (!Start(child, args, std::move(environment))) return r;
    if (!child.Wait(60000)) {
      child.Kill();
      ADD_FAILURE() << "vqtool did not end";
    }
    r.status = child.ExitCode();
    r.out = child.Output();
    r.err = child.ErrorOutput();
    return r;
  }
  // Waits until the program's standard output holds `lines` lines.
  static bool WaitForLines(TChildProcess& child, std::size_t lines, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = child.Output();
      if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines) return true;
      if (child.Wait(20)) return false;
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(VqtoolTest, EveryCommandExplainsItselfWithHelp) {
  const char* const commands[] = {"",       "version",   "hosts", "list",        "stream",        "send",
                                  "serve",  "stability", "export", "bridge", "bridge mqtt", "emulate", "emulate serial",
                                  "emulate usb", "emulate network", "psd"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    for (const char* flag : {"--help", "-h"}) {
      auto args = Words(command);
      args.emplace_back(flag);
      const Ran r = Run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    }
  }
  // Options a newcomer looks for are there.
  EXPECT_NE(Run({"stability", "--help"}).out.find("VQ_PYTHON"), std::string::npos);
  EXPECT_NE(Run({"--help"}).out.find("VQ_LIBRARY"), std::string::npos);
  EXPECT_NE(Run({"serve", "--help"}).out.find("--bind"), std::string::npos);
  EXPECT_NE(Run({"emulate", "usb", "--help"}).out.find("--system-root"), std::string::npos);
  EXPECT_NE(Run({"bridge", "mqtt", "DemoData", "--help"}).out.find("--broker"), std::string::npos);
}

// A command line that cannot be meant as written is refused with status 2 before anything
// is opened, and nothing reaches standard output.
TEST_F(VqtoolTest, BadNumbersAndUnknownOptionsAreRefusedWithStatusTwo) {
  const char* const lines[] = {
      "stream --seconds abc",
      "stream --count 2x",
      "stream --count -1",
      "stream --seconds",
      "stream --bogus",
      "stream DemoData --cmd 4G",
      "stream DemoData --at x:23",
      "stream DemoData --at 1",
      "send DemoData",
      "send DemoData 4G",
      "stability DemoData --channel 1x",
      "stability DemoData --channel 25",
      "stability DemoData --channel 1 --seconds abc",
      "stability DemoData --channel 1 --dev adev,bogus",
      "stability DemoData --channel 1 --factors weekly",
      "stability DemoData --channel 1 --nominal 0",
      "stability DemoData --ci 1",
      "stability DemoData --ci 0.95x",
      "stability DemoData --noise pink",
      "stability DemoData --noise -3",
      "stability DemoData --drift quadratic",
      "stability DemoData --tau0 1",
      "stability data.txt --data phase --channel 2",
      "stability data.txt --data volts",
      "stability data.txt --data phase --tags days",
      "export DemoData --channels 0",
      "export DemoData --data volts",
      "stability DemoData --hat 1",
      "stability DemoData --hat 1,1",
      "stability DemoData --hat 1,25",
      "stability DemoData --hat 1,2 --hat-method best",
      "stability DemoData --hat 1,2 --dev mtie",
      "stability DemoData --hat 1,2 --plot hat.png",
      "stability DemoData --hat 1,2 --channel 3",
      "psd DemoData",
      "psd DemoData --channel 1 --segment 7",
      "psd DemoData --channel 1 --segment 2",
      "serve --port 70000",
      "serve --port 80x",
      "serve --delay soon",
      "emulate",
      "emulate serial --interval 0",
      "emulate usb --channels 25",
      "emulate network --address 10.0.0.1",
      "bridge",
      "bridge mqtt DemoData --broker localhost --topic t --seconds abc",
      "list extra",
      "nosuchcommand",
      "",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const Ran r = Run(Words(line));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(VqtoolTest, VersionNamesTheToolTheLibraryAndTheFileLoaded) {
  // The file as the system names it (a drive letter and backslashes under Wine): the same file.
  const auto namesTheLibrary = [](const std::string& out) {
    const auto at = out.find("library file: ");
    if (at == std::string::npos) return false;
    const auto start = at + std::string("library file: ").size();
    std::error_code ec;
    return fs::equivalent(out.substr(start, out.find('\n', start) - start), VQ_LIBRARY_FILE, ec);
  };
  const Ran flag = Run({"--version"});
  EXPECT_EQ(flag.status, 0) << flag.err;
  EXPECT_TRUE(std::regex_search(flag.out, std::regex("^vqtool [0-9]+\\.[0-9]+"))) << flag.out;
  EXPECT_NE(flag.out.find("\nVQ_Library_64 "), std::string::npos) << flag.out;
  EXPECT_TRUE(namesTheLibrary(flag.out)) << flag.out;
  EXPECT_EQ(flag.out.back(), '\n') << flag.out;
  const Ran command = Run({"version"});
  EXPECT_EQ(command.status, 0);
  EXPECT_EQ(command.out.rfind("VQ_Library_64 ", 0), 0u) << command.out;
  EXPECT_TRUE(namesTheLibrary(command.out)) << command.out;
}

// VQ_LIBRARY_PATH (or its older name VQ_LIBRARY) names the library to measure with: that
// file, or the one in that folder, or an error, never another copy.
TEST_F(VqtoolTest, ALibraryNamedInTheEnvironmentIsTakenOrRefused) {
  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  fs::copy_file(VQ_LIBRARY_FILE, folder / fs::path(VQ_LIBRARY_FILE).filename());
  const fs::path copy = dir_ / "copy-of-the-library.so";
  fs::copy_file(VQ_LIBRARY_FILE, copy);
  const fs::path notALibrary = dir_ / "not-a-library.so";
  std::ofstream(notALibrary) << "text\n";
  struct Case {
    std::vector<std::string> environment;
    int status;
    std::string named;  // in the output: the file loaded, or the one refused
  };
  const std::string taken = fs::canonical(copy).string();
  const Case cases[] = {
      {{"VQ_LIBRARY_PATH=" + copy.string(), "VQ_LIBRARY"}, 0, taken},
      {{"VQ_LIBRARY=" + copy.string(), "VQ_LIBRARY_PATH"}, 0, taken},
      {{"VQ_LIBRARY_PATH=" + copy.string(), "VQ_LIBRARY=" + notALibrary.string()}, 0, taken},
      {{"VQ_LIBRARY_PATH=" + folder.string(), "VQ_LIBRARY"}, 0,
       fs::canonical(folder / fs::path(VQ_LIBRARY_FILE).filename()).string()},
      {{"VQ_LIBRARY_PATH=" + (dir_ / "missing.so").string(), "VQ_LIBRARY"}, 3, (dir_ / "missing.so").string()},
      {{"VQ_LIBRARY=" + notALibrary.string(), "VQ_LIBRARY_PATH"}, 3, notALibrary.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment[0]);
    const Ran r = Run({"version"}, c.environment);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.named), std::string::npos) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// A stop asked for by Ctrl+C or SIGTERM: every line written is whole, nothing read is lost,
// and the last word on standard error says how far it got.
TEST_F(VqtoolTest, StopSignalsEndOnAWholeLineWithASummary) {
  if (!TChildProcess::CanInterrupt()) GTEST_SKIP() << kNoInterrupt;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t linesBefore;  // on standard output before the signal
    int delayMs;              // then this long
    bool terminate;
  };
  const Case cases[] = {
      {"stream, Ctrl+C", {"stream", "DemoData", "--cmd", "23"}, 20, 0, false},
      {"stream, SIGTERM", {"stream", "DemoData", "--cmd", "23"}, 20, 0, true},
      {"stream records", {"stream", "DemoData", "--cmd", "23", "--records"}, 20, 0, false},
      {"stability", {"stability", "DemoData", "--channel", "1", "--cmd", "23", "--seconds", "60", "--dev", "oadev"},
       0, 2500, false},
      {"serve", {"serve", "DemoData"}, 1, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TChildProcess child;
    if (!Start(child, c.args)) continue;
    if (c.linesBefore > 0) {
      ASSERT_TRUE(WaitForLines(child, c.linesBefore, 20000)) << child.ErrorOutput();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    ASSERT_TRUE(child.Interrupt(c.terminate));
    ASSERT_TRUE(child.Wait(30000)) << "still running after the signal";
    EXPECT_EQ(child.ExitCode(), c.terminate ? 143 : 130) << child.ErrorOutput();
    const std::string out = child.Output();
    const std::string err = child.ErrorOutput();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "the last line is cut";
    std::smatch stopped;
    ASSERT_TRUE(std::regex_search(err, stopped, std::regex("stopped after ([0-9]+) reports\n$"))) << err;
    const long long reports = std::stoll(stopped[1]);
    EXPECT_GT(reports, 0);
    if (c.args[0] == "stream") {
      EXPECT_EQ(reports, std::count(out.begin(), out.end(), '\n')) << "every report read was written";
    }
    if (c.args[0] == "stability") {
      EXPECT_NE(out.find("oadev"), std::string::npos) << "what was read is analysed: " << out << err;
      EXPECT_NE(out.find(", channel 1: "), std::string::npos) << out;
    }
    if (c.args[0] == "serve") {
      EXPECT_EQ(out.rfind("PORT ", 0), 0u) << out;
    }
  }
}

// serve listens where it is told, and each client's coming and going is one line on stderr.
TEST_F(VqtoolTest, ServeListensWhereAskedAndLogsEachClient) {
  if (!TChildProcess::CanInterrupt()) GTEST_SKIP() << kNoInterrupt;
  TChildProcess server;
  if (!Start(server, {"serve", "DemoData", "--bind", "127.0.0.1"})) return;
  ASSERT_TRUE(WaitForLines(server, 1, 20000)) << server.ErrorOutput();
  std::smatch port;
  const std::string first = server.Output();
  ASSERT_TRUE(std::regex_search(first, port, std::regex("^PORT ([0-9]+)\n"))) << first;
  const Ran client = Run({"stream", "TCP:127.0.0.1:" + port[1].str(), "--count", "3"});
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(std::count(client.out.begin(), client.out.end(), '\n'), 3) << client.out << client.err;
  ASSERT_TRUE(server.Interrupt());
  ASSERT_TRUE(server.Wait(30000));
  const std::string err = server.ErrorOutput();
  EXPECT_EQ(server.ExitCode(), 130) << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("vqtool serve: client connected 127\\.0\\.0\\.1:[0-9]+"))) << err;
  EXPECT_NE(err.find("vqtool serve: client ended 127.0.0.1:"), std::string::npos) << err;

  const Ran refused = Run({"serve", "DemoData", "--bind", "no.such.address", "--seconds", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("no.such.address"), std::string::npos) << refused.err;
}

// A stop during a long analysis ends it at once; the tables already printed stay whole.
TEST_F(VqtoolTest, AStopDuringTheAnalysisEndsItAtOnce) {
  if (!TChildProcess::CanInterrupt()) GTEST_SKIP() << kNoInterrupt;
  // 200,000 phase points: the total deviation at every factor takes far longer than a test.
  const fs::path file = dir_ / "long_VQ_ReportData.txt";
  {
    std::ofstream out(file, std::ios::binary);
    char line[128];
    for (int second = 0; second < 2000; ++second) {
      out << "7015; " << second + 100 << "\r\n";
      for (int k = 0; k < 100; ++k) {
        const long long i = second * 100LL + k;
        std::snprintf(line, sizeof line, "0300;%14lld.%s;%14lld.00000000000\r\n", 100000 * i,
                      i % 2 ? "00100000000" : "00000000000", 100000 * i);
        out << line;
      }
    }
  }
  TChildProcess tool;
  if (!Start(tool, {"stability", file.string(), "--channel", "1", "--nominal", "1e7", "--dev", "totdev", "--factors",
                    "all"})) {
    return;
  }
  // The summary is printed, and flushed, before the analysis begins.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (tool.Output().find(", channel 1: ") == std::string::npos && std::chrono::steady_clock::now() < end)
    ASSERT_FALSE(tool.Wait(20)) << "ended before the stop: " << tool.ErrorOutput();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(tool.Interrupt());
  ASSERT_TRUE(tool.Wait(10000)) << "the analysis went on after the stop";
  EXPECT_EQ(tool.ExitCode(), 130);
  const std::string out = tool.Output();
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find("200000 phase measurements"), std::string::npos) << out;
  EXPECT_EQ(out.find("totdev"), std::string::npos) << "a table cut in the middle";
  EXPECT_NE(tool.ErrorOutput().find("stopped during the analysis (totdev) after 202000 reports"), std::string::npos)
      << tool.ErrorOutput();
}

// A report-line file replays line for line whatever its line ends, and the replay's status
// text goes to standard error: standard output holds the data and nothing else.
TEST_F(VqtoolTest, ReportLineFilesStreamTheirLinesAndOnlyThem) {
  std::vector<std::string> lines = {"7016; 10"};
  for (int n = 1; n <= 30; ++n) lines.push_back("0100; " + std::to_string(n) + ".25; -" + std::to_string(n));
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    std::string text, expected;
    for (const auto& l : lines) {
      text += l + end;
      expected += l + "\n";
    }
    const fs::path file = dir_ / (std::string(end[0] == '\r' ? "crlf" : "lf") + "_VQ_ReportData.txt");
    std::ofstream(file, std::ios::binary) << text;
    const Ran r = Run({"stream", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.err.find("EOF reached"), std::string::npos) << r.err;
  }
}

// What a newcomer reads: no time stamps, and a line naming the columns whenever they change.
TEST_F(VqtoolTest, StreamNamesItsColumnsAndLeavesTimeStampsOutWhenAsked) {
  const fs::path file = dir_ / "columns_VQ_ReportData.txt";
  std::ofstream(file, std::ios::binary) << "7016; 10\n0100; 1.5; 2.5\n7000;\n0100; 3.5; 4.5\n7015; 2\n"
                                           "7020; $0500\n0500; 1; 2; 3\n8500; 4; 5; 6\n0102; 7\n";
  const Ran r = Run({"stream", file.string(), "--no-timestamps", "--header"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "# code 0100: phase (accumulated cycles) every 2 ms; columns: code; channel 1; channel 2\n"
            "0100; 1.5; 2.5\n0100; 3.5; 4.5\n7020; $0500\n"
            "# code 0500: phase (accumulated cycles) every 50 ms; columns: code; channel 1; channel 2; channel 3\n"
            "0500; 1; 2; 3\n8500; 4; 5; 6\n"
            "# code 0102: phase (accumulated cycles) every 50 s; columns: code; channel 1\n0102; 7\n");
  // Without the options the file comes out as it is.
  EXPECT_EQ(Run({"stream", file.string()}).out.find("7016; 10\n0100; 1.5"), 0u);
}

TEST_F(VqtoolTest, EmulatedUsbCardBuildsAndRemovesItsSystemTree) {
  if (!TChildProcess::CanInterrupt()) GTEST_SKIP() << kNoInterrupt;
  const fs::path root = dir_ / "root";
  TChildProcess card;
  if (!Start(card, {"emulate", "usb", "--system-root", root.string(), "--seconds", "60"})) return;
  ASSERT_TRUE(WaitForLines(card, 1, 20000)) << card.ErrorOutput();
  const std::string out = card.Output();
  const std::string name = out.substr(0, out.find('\n'));
  EXPECT_EQ(name, "USB: 00C0FFEE");
  const std::string env = "VQ_SYSTEM_ROOT=" + root.string();
  const Ran list = Run({"list"}, {env});
  EXPECT_NE(list.out.find(name + "\n"), std::string::npos) << list.out << list.err;
  const Ran stream = Run({"stream", name, "--count", "3"}, {env});
  EXPECT_EQ(stream.status, 0) << stream.err;
  EXPECT_EQ(std::count(stream.out.begin(), stream.out.end(), '\n'), 3) << stream.out << stream.err;
  ASSERT_TRUE(card.Interrupt());
  ASSERT_TRUE(card.Wait(20000));
  EXPECT_EQ(card.ExitCode(), 130) << card.ErrorOutput();
  EXPECT_FALSE(fs::exists(root)) << "the tree it made is left behind";

  // A folder of the user's with something in it is never taken over, nor emptied.
  fs::create_directories(root);
  std::ofstream(root / "keep.txt") << "mine\n";
  const Ran refused = Run({"emulate", "usb", "--system-root", root.string(), "--seconds", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(root.string()), std::string::npos) << refused.err;
  EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

// The plot takes the tree's own Python package when vqtool runs from the build; a copy
// elsewhere (as installed) holds no path of the tree and takes the interpreter's own
// package, or says which package it lacks.
TEST_F(VqtoolTest, ThePlotFindsThePythonPackageOfTheTreeOnlyFromTheBuild) {
  // The Windows build's plot runs python.exe, which the Wine prefix of the tests does not have.
  if (kWindowsBuild) GTEST_SKIP() << "no Python for Windows to draw the plot with";
  const fs::path copy = dir_ / "bin" / "vqtool";
  fs::create_directories(copy.parent_path());
  fs::copy_file(VQ_TOOL, copy);
  const bool systemHasVq = [] {
    TChildProcess python;
    std::string error;
    return python.Start({"/usr/bin/python3", "-c", "import vq"}, error) && python.Wait(60000) &&
           python.ExitCode() == 0;
  }();
  struct Case {
    std::string program;
    std::string python;  // VQ_PYTHON: a name looked for along PATH (Debian's folder), or unset
    bool plots;
  };
  const Case cases[] = {{VQ_TOOL, "", true}, {VQ_TOOL, "python3", true}, {copy.string(), "", systemHasVq}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.python);
    const fs::path png = dir_ / "plot.png";
    fs::remove(png);
    std::vector<std::string> environment = {"VQ_LIBRARY=" + std::string(VQ_LIBRARY_FILE), "VQ_PYTHON",
                                            "VQ_PYTHON_PACKAGE_DIR", "PYTHONPATH"};
    if (!c.python.empty()) environment.insert(environment.end(), {"VQ_PYTHON=" + c.python, "PATH=/nonexistent:/usr/bin"});
    TChildProcess tool;
    std::string error;
    ASSERT_TRUE(tool.Start({c.program, "stability", "DemoData", "--channel", "1", "--cmd", "23", "--seconds", "2",
                            "--dev", "oadev", "--plot", png.string()},
                           TChildOptions{environment, true}, error))
        << error;
    ASSERT_TRUE(tool.Wait(120000));
    const std::string err = tool.ErrorOutput();
    if (c.plots) {
      EXPECT_EQ(tool.ExitCode(), 0) << err;
      EXPECT_TRUE(fs::exists(png)) << err;
    } else {
      EXPECT_EQ(tool.ExitCode(), 1) << err;
      EXPECT_NE(err.find("python3-vq"), std::string::npos) << err;
    }
  }
}

// A port the user may not open says what to do about it: the udev rules, or the group.
TEST_F(VqtoolTest, ARefusedPortNamesTheUdevRulesAndTheGroup) {
  if (kWindowsBuild) GTEST_SKIP() << "udev rules and the dialout group are Linux's";
  vq::test::TPtyEndpoint port;
  std::string error;
  ASSERT_TRUE(port.Open(error)) << error;
  // As root every mode is ignored: the tool then runs as the user nobody, to whom the
  // terminal's mode refuses access; any other user takes every right from its own node.
  const fs::path probe = dir_ / "probe";
  std::ofstream(probe) << "x";
  fs::permissions(probe, fs::perms::none);
  const bool privileged = std::ifstream(probe).is_open();
  std::vector<std::string> argv;
  if (privileged) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv to drop the rights";
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The build may lie in a folder only root may enter (a home folder).
    TChildProcess probeRun;
    std::vector<std::string> help = argv;
    help.insert(help.end(), {VQ_TOOL, "version"});
    if (!probeRun.Start(help, TChildOptions{{}, true}, error) || !probeRun.Wait(30000) || probeRun.ExitCode() != 0)
      GTEST_SKIP() << "the user nobody cannot run the built vqtool here: " << probeRun.ErrorOutput();
  } else {
    fs::permissions(port.DevicePath(), fs::perms::none);
  }
  argv.insert(argv.end(), {VQ_TOOL, "stream", port.DevicePath() + ":115200", "--count", "1"});
  TChildProcess tool;
  ASSERT_TRUE(tool.Start(argv, TChildOptions{{}, true}, error)) << error;
  ASSERT_TRUE(tool.Wait(30000));
  const std::string err = tool.ErrorOutput();
  EXPECT_EQ(tool.ExitCode(), 1) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_NE(err.find("70-vq-cards.rules"), std::string::npos) << err;
  EXPECT_NE(err.find("dialout"), std::string::npos) << err;
}

}  // namespace
