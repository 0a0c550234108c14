// vqtool stream and send: open a connection and print what the card reports.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host.hpp"
#include "stability/report_series.hpp"
#include "stop_signal.hpp"
#include "vqtool.hpp"

namespace vqtool {

namespace {

using Clock = std::chrono::steady_clock;

// Sends one command and reports a refusal with the library's own text.
bool Send(VqApi& api, const std::string& bytes) {
  char buf[VQ_TEXT_BUFFER_SIZE] = {};
  std::memcpy(buf, bytes.data(), std::min(bytes.size(), sizeof buf));
  const int32_t r = api.Multi_SendCommand(0, buf, static_cast<int32_t>(bytes.size()));
  if (r == 1) {
    std::fprintf(stderr, "sent %s\n", HexText(bytes).c_str());
    return true;
  }
  std::fprintf(stderr, "command %s refused (%d): %.1024s\n", HexText(bytes).c_str(), r, buf);
  return false;
}

bool Open(VqApi& api, const std::string& connection) {
  char buf[VQ_TEXT_BUFFER_SIZE] = {};
  std::snprintf(buf, sizeof buf, "%s", connection.c_str());
  if (api.Multi_OpenConnection(0, buf, 1) == 1) return true;
  std::fprintf(stderr, "vqtool: cannot open '%s': %.1024s\n", connection.c_str(), buf);
  return false;
}

void PrintRecord(const unsigned char* r) {
  static const char* kTypes[] = {"None", "Error", "Message", "Phase", "Double", "Int32"};
  const int type = r[0];
  std::uint16_t code = 0;
  std::int32_t len = 0;
  std::uint64_t ms = 0;
  std::memcpy(&code, r + 2, 2);
  std::memcpy(&len, r + 4, 4);
  std::memcpy(&ms, r + 8, 8);
  len = std::clamp(len, 0, 496);
  std::printf("%s code=%04X ms=%llu", type < 6 ? kTypes[type] : "?", code, static_cast<unsigned long long>(ms));
  const unsigned char* d = r + 16;
  if (type == 3) {
    for (int i = 0; i + 16 <= len; i += 16) {
      std::int64_t whole = 0;
      double frac = 0;
      std::memcpy(&whole, d + i, 8);
      std::memcpy(&frac, d + i + 8, 8);
      std::printf(" %lld%+.9f", static_cast<long long>(whole), frac);
    }
  } else if (type == 4) {
    for (int i = 0; i + 8 <= len; i += 8) {
      double v = 0;
      std::memcpy(&v, d + i, 8);
      std::printf(" %.6f", v);
    }
  } else if (type == 5) {
    for (int i = 0; i + 4 <= len; i += 4) {
      std::int32_t v = 0;
      std::memcpy(&v, d + i, 4);
      std::printf(" %08X", static_cast<unsigned>(v));
    }
  } else if (type == 1 || type == 2) {
    std::printf(" \"%.*s\"", len, reinterpret_cast<const char*>(d));
  }
  std::printf("\n");
}

// The report code at the start of a line; -1 when there is none.
long LineCode(const char* line) {
  if (strnlen(line, 4) < 4) return -1;
  unsigned code = 0;
  const auto r = std::from_chars(line, line + 4, code, 16);
  return r.ec == std::errc() && r.ptr == line + 4 ? static_cast<long>(code) : -1;
}

bool IsTimestamp(long code) { return code == 0x7000 || code == 0x7015 || code == 0x7016; }

// Names the columns of a measurement line for a reader who has not learnt the codes:
// what the code says, then one column per channel. The lost-data bit is left to the
// code itself, so that one late line does not repeat the header.
std::string ColumnHeader(long code, const char* line) {
  static const char* kModes[] = {"phase (accumulated cycles)", "averaged phase (accumulated cycles)", "frequency",
                                 "averaged frequency", "phase difference", "averaged phase difference", "raw data"};
  const unsigned mode = (static_cast<unsigned>(code) >> 12) & 7;
  const double tau = vq::analysis::HeaderIntervalSeconds(static_cast<unsigned>(code));
  const int channels = static_cast<int>(std::count(line, line + std::strlen(line), ';'));
  char interval[32] = "an unknown interval";
  if (tau > 0) std::snprintf(interval, sizeof interval, tau < 1 ? "%g ms" : "%g s", tau < 1 ? tau * 1000 : tau);
  char codeText[8];
  std::snprintf(codeText, sizeof codeText, "%04lX", code);
  std::string text = "# code " + std::string(codeText) + ": " + (mode < 7 ? kModes[mode] : "?") + " every " + interval +
                     "; columns: code";
  for (int c = 1; c <= channels; ++c) text += "; channel " + std::to_string(c);
  return text;
}

}  // namespace

std::string HexText(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool ParseHexBytes(const std::string& text, std::string& bytes) {
  bytes.clear();
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    else if (c != ' ' && c != ',' && c != ':') return false;
  }
  if (digits.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return true;
}

int CmdStream(VqApi& api, const StreamOptions& o) {
  if (!Open(api, o.connection)) return 1;
  CatchStopSignals();
  const bool progress = !vq::kit::IsTerminal(1) && api.Multi_IsFileDevice(0) == 1;
  const auto start = Clock::now();
  std::vector<bool> sent(o.commands.size(), false);
  long long delivered = 0, lastShown = 0;
  int idle = 0, exitCode = 0;
  char line[VQ_TEXT_BUFFER_SIZE + 1] = {};
  unsigned char record[VQ_REPORT_STRUCT_SIZE] = {};
  auto lastProgress = start;
  std::string lastHeader;
  while (!StopRequested()) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if ((o.seconds >= 0 && elapsed >= o.seconds) || (o.count >= 0 && delivered >= o.count)) break;
    for (std::size_t i = 0; i < o.commands.size(); ++i) {
      if (!sent[i] && elapsed >= o.commands[i].at) {
        sent[i] = true;
        Send(api, o.commands[i].bytes);
      }
    }
    int32_t r = 0;
    bool got = false;
    if (o.records) {
      line[0] = '\0';
      r = api.Multi_GetReportStruct(0, record);
      got = record[0] != 0;
      if (got) PrintRecord(record);
    } else {
      r = api.Multi_GetReport(0, line);
      line[VQ_TEXT_BUFFER_SIZE] = '\0';
      // A result other than a report carries a status text ("File ... EOF reached"): it is
      // not data, and stays out of what a pipe takes as data.
      const bool report = r == 1 || r == 6;
      if (line[0] != '\0' && !report) std::fprintf(stderr, "%s\n", line);
      // An archive is read once: its end (result 7 with its text) is the end of the stream,
      // where a live card's 7 may pass.
      if (r == 7 && line[0] != '\0' && o.connection.rfind("ARCHIVE:", 0) == 0) break;
      got = line[0] != '\0' && report;
      const long code = got ? LineCode(line) : -1;
      if (got && o.noTimestamps && IsTimestamp(code)) {
        got = false;
        idle = 0;  // a time stamp is a sign of life, not an idle read
        continue;
      }
      if (got && o.header && code >= 0 && (code & 0x7FFF) < 0x7000) {
        std::string header = ColumnHeader(code & 0x7FFF, line);
        if (header != lastHeader) std::printf("%s\n", header.c_str());
        lastHeader = std::move(header);
      }
      if (got) std::printf("%s\n", line);
    }
    if (got) {
      ++delivered;
      idle = 0;
    }
    if (r != 1 && r != 6 && line[0] == '\0' && !got) {
      std::fprintf(stderr, "vqtool: read ended with result %d\n", r);
      exitCode = r == 7 ? 0 : 1;  // 7: the replay reached its end or the device went away
      break;
    }
    if (!got && api.Multi_GetBufferAmount(0) == 0 && ++idle > 200 && api.Multi_IsFileDevice(0) == 1) {
      // A closed replay answers empty lines for ever: its end is reached.
      break;
    }
    if (progress && Clock::now() - lastProgress > std::chrono::seconds(1)) {
      lastProgress = Clock::now();
      std::fprintf(stderr, "\r%lld reports (%lld/s)", delivered, delivered - lastShown);
      lastShown = delivered;
    }
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fflush(stdout);
  if (progress) std::fprintf(stderr, "\r%lld reports\n", delivered);
  api.Multi_CloseConnection(0);
  SayStopped(delivered);
  return StopExitStatus(exitCode);
}

int CmdSend(VqApi& api, const SendOptions& o) {
  if (!Open(api, o.connection)) return 1;
  CatchStopSignals();
  int failures = 0;
  for (const std::string& bytes : o.commands) {
    if (StopRequested()) break;
    if (!Send(api, bytes)) ++failures;
  }
  api.Multi_CloseConnection(0);
  SayStopped(0);
  return StopExitStatus(failures == 0 ? 0 : 1);
}

}  // namespace vqtool
