// A stand-in for the companion library of the closed-library network card, made from the
// entry points its interface table names. It behaves by the address a connection opens:
//   127.0.66.1  three values per get_data call, counting up from 1
//   127.0.66.2  128 values and "buffer too small" at the first call, then one value per call
//   127.0.66.3  the open is refused
//   127.0.66.4  the job does not start
//   127.0.66.5  get_data times out
//   127.0.66.6  128 values, the second a NaN, with a byte count far beyond the buffer
//   other       opens, and has no values
// Every call is logged for the tests (vqr_standin.h).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace {

enum : std::uint8_t { EcNoError = 0, EcBufferTooSmall = 1, EcLibIdNotFound = 3, EcError = 9, EcTimedOut = 10,
                      EcConnectionRefused = 11 };

struct Connection {
  std::string Address;
  std::string ErrorText;
  double Next = 1;
  int Calls = 0;
};

std::mutex gLock;  // guards everything below: tests poll from several threads
std::string gLog;
std::map<std::uint32_t, Connection> gConnections;
std::uint32_t gNextId = 1;

void Log(const std::string& line) { gLog += line + "\n"; }

std::uint8_t CopyText(const std::string& text, char* buffer, std::uint32_t size) {
  if (buffer == nullptr || size == 0) return EcBufferTooSmall;
  const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n == text.size() ? EcNoError : EcBufferTooSmall;
}

std::uint8_t Fill(Connection& c, double* values, std::uint32_t* count) {
  const std::uint32_t room = *count / 8;
  ++c.Calls;
  if (c.Address == "127.0.66.1") {
    const std::uint32_t n = std::min<std::uint32_t>(3, room);
    for (std::uint32_t i = 0; i < n; ++i) values[i] = c.Next++;
    *count = n * 8;
    return EcNoError;
  }
  if (c.Address == "127.0.66.2") {
    const std::uint32_t n = c.Calls == 1 ? room : std::min<std::uint32_t>(1, room);
    for (std::uint32_t i = 0; i < n; ++i) values[i] = c.Next++;
    *count = n * 8;
    return c.Calls == 1 ? EcBufferTooSmall : EcNoError;
  }
  if (c.Address == "127.0.66.5") {
    *count = 0;
    c.ErrorText = "No data within 1000 ms";
    return EcTimedOut;
  }
  if (c.Address == "127.0.66.6" && c.Calls == 1) {
    for (std::uint32_t i = 0; i < room; ++i) values[i] = c.Next++;
    if (room > 1) values[1] = std::numeric_limits<double>::quiet_NaN();
    *count = 4096;
    return EcNoError;
  }
  *count = 0;
  return EcNoError;
}

}  // namespace

extern "C" {

STANDIN_API std::uint8_t init_lib() {
  std::lock_guard<std::mutex> lock(gLock);
  Log("init_lib");
  return EcNoError;
}

STANDIN_API std::uint32_t create_lib_id() {
  std::lock_guard<std::mutex> lock(gLock);
  const std::uint32_t id = gNextId++;
  gConnections[id] = Connection{};
  Log("create_lib_id " + std::to_string(id));
  return id;
}

STANDIN_API std::uint8_t enumerate_trn_ipV4(char* buffer, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(gLock);
  Log("enumerate_trn_ipV4");
  return CopyText("127.0.66.1; 127.0.66.2", buffer, size);
}

STANDIN_API std::uint8_t get_error_text(std::uint32_t id, char* buffer, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gConnections.find(id);
  if (it == gConnections.end()) return EcLibIdNotFound;
  return CopyText(it->second.ErrorText, buffer, size);
}

STANDIN_API std::int32_t get_last_error(std::uint32_t) { return 0; }
STANDIN_API std::int32_t get_last_os_error(std::uint32_t) { return 0; }
STANDIN_API const char* get_version_date() { return "2024-01-01"; }

STANDIN_API std::uint8_t open_connection_ipV4(std::uint32_t id, const char* address) {
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gConnections.find(id);
  if (it == gConnections.end()) return EcLibIdNotFound;
  Connection& c = it->second;
  c = Connection{};
  c.Address = address != nullptr ? address : "";
  Log("open_connection_ipV4 " + std::to_string(id) + " " + c.Address);
  if (c.Address == "127.0.66.3") {
    c.ErrorText = "Connection refused by " + c.Address;
    return EcConnectionRefused;
  }
  return EcNoError;
}

STANDIN_API std::uint8_t start_job(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gConnections.find(id);
  if (it == gConnections.end()) return EcLibIdNotFound;
  Log("start_job " + std::to_string(id));
  if (it->second.Address == "127.0.66.4") {
    it->second.ErrorText = "Job not started";
    return EcError;
  }
  return EcNoError;
}

STANDIN_API std::uint8_t close_connection(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(gLock);
  Log("close_connection " + std::to_string(id));
  return gConnections.count(id) != 0 ? EcNoError : EcLibIdNotFound;
}

STANDIN_API std::uint8_t get_data(std::uint32_t id, double* values, std::uint32_t* count) {
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gConnections.find(id);
  if (it == gConnections.end() || count == nullptr) return EcLibIdNotFound;
  Log("get_data " + std::to_string(id));
  return Fill(it->second, values, count);
}

STANDIN_API std::uint32_t vqr_standin_calls(char* buffer, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(gLock);
  CopyText(gLog, buffer, size);
  return static_cast<std::uint32_t>(gLog.size());
}

STANDIN_API void vqr_standin_reset() {
  std::lock_guard<std::mutex> lock(gLock);
  gLog.clear();
}

}  // extern "C"
