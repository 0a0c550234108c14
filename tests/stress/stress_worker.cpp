/*
 * Drives one stress thread: Run draws actions by weight until the shared stop flag is set, and
 * each action draws arguments that are mostly valid and sometimes hostile (bad indices, edge
 * numbers, long or binary text, NULL), makes its export calls through Call with a readable
 * description for the journal, then checks what the contract promises. The checks catch writes
 * past a buffer's end, missing terminating zeros, codes outside the listed set, a bad index not
 * answered with 10 and its fixed text, and library text without a zero. Workers share TShared: the
 * stop flag and source count, counters, and the locks that keep library-owned text and the
 * single-source family's handed-back variable stable while one worker reads them.
 */
#include "stress_worker.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace vq::stress {

// Bytes as spaced upper-case hex pairs, high nibble first: the bytes 0x01 0x3F give "01 3F"; an
// empty string gives an empty string.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[static_cast<std::uint8_t>(c) >> 4];
    out += digits[static_cast<std::uint8_t>(c) & 15];
  }
  return out;
}

namespace {

// A text argument as the journal shows it: printable and short enough to read.
std::string Quote(const std::string& text) {
  // Shows at most 60 bytes; anything outside printable ASCII, and the quote and the backslash,
  // becomes \xNN, so a 100-byte text shows 60 bytes and then "...(100 bytes)".
  std::string out = "\"";
  for (const char c : text.substr(0, 60)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127 && c != '"' && c != '\\') {
      out += c;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", u);
      out += b;
    }
  }
  out += "\"";
  if (text.size() > 60) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// A null pointer is shown as the word NULL, so the journal tells a null tag apart from an empty
// one, shown as "".
std::string Q(const char* text) { return text == nullptr ? "NULL" : Quote(text); }

}  // namespace

// ---- buffers ----

TWorker::TBuffer::TBuffer(std::size_t size) : size_(size), data_(size + kGuard, '\xA5') { data_[0] = '\0'; }

// Zeroes the usable part first, then copies at most size_ - 1 bytes, so a terminating zero always
// remains and a longer text is cut; the guard bytes are left untouched.
void TWorker::TBuffer::Put(const std::string& text) {
  std::fill(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(size_), '\0');
  text.copy(data_.data(), size_ - 1);
}

// The guard bytes past size_ must still hold the fill byte the constructor wrote; unless a cut is
// allowed, a zero must also occur within the first size_ bytes.
std::string TWorker::TBuffer::Check(bool cutAllowed) const {
  for (std::size_t i = size_; i < data_.size(); ++i)
    if (data_[i] != '\xA5') return "wrote past the end of a " + std::to_string(size_) + "-byte buffer";
  if (!cutAllowed && std::memchr(data_.data(), '\0', size_) == nullptr)
    return "left a " + std::to_string(size_) + "-byte buffer without a terminating zero";
  return {};
}

// Reads up to the first zero but never past size_, so an unterminated buffer gives its first size_
// bytes.
std::string TWorker::TBuffer::Text() const { return std::string(data_.data(), strnlen(data_.data(), size_)); }

// ---- the worker ----

TWorker::TWorker(TShared& shared, int id, std::uint64_t seed)
    : shared_(shared), random_(seed ^ (0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(id + 1))), journal_(id) {}

// Weighted draw: pick falls in [0, total - 1] and each action's weight is subtracted until pick
// fits under one. With the table's total of 112, pick 45 passes Poll (40), leaving 5, and lands in
// Open (9).
void TWorker::Run() {
  const auto& actions = Actions();
  int total = 0;
  for (const auto& a : actions) total += a.weight;
  // The stop flag is checked only between actions, so an action finishes its calls first; Poll
  // also checks it between reads.
  while (!shared_.stop.load()) {
    int pick = Int(0, total - 1);
    for (const auto& a : actions) {
      if (pick < a.weight) {
        a.action(*this);
        break;
      }
      pick -= a.weight;
    }
  }
}

std::int32_t TWorker::Index() {
  // Nine times in ten a live index from 0 to sources - 1; the count only grows, so an index drawn
  // this way never goes bad.
  if (!Chance(0.1)) return Int(0, shared_.sources.load() - 1);
  static const std::int32_t bad[] = {-1, -7, INT_MIN, INT_MAX, 1000, 1 << 20};
  // Of the bad tenth, 30% lands just above the cap, sourceCap to sourceCap + 3, an index that can
  // never be created; the rest come from the fixed list of negative, extreme and far-out values.
  if (Chance(0.3)) return shared_.sourceCap + Int(0, 3);
  return bad[Int(0, static_cast<int>(std::size(bad)) - 1)];
}

std::int32_t TWorker::OddInt() {
  static const std::int32_t odd[] = {0, 1, 2, -1, 3, 7, 24, 25, 127, 128, 255, 256, 1024, 65535, 65536, INT_MAX, INT_MIN};
  // 70% of draws come from the list, which sits on sign, byte and word boundaries and the int
  // extremes; the rest are 32 random bits.
  if (Chance(0.7)) return odd[Int(0, static_cast<int>(std::size(odd)) - 1)];
  return static_cast<std::int32_t>(random_());
}

double TWorker::OddDouble() {
  static const double odd[] = {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               1e7,
                               1e-300,
                               1e300,
                               -1e300,
                               std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::denorm_min(),
                               45000.5,
                               -693594.0,
                               2958465.99999};
  // 70% come from the list of signed zeros, NaN, both infinities, the smallest denormal and
  // extreme magnitudes; otherwise a value uniform in [-1e6, 1e6).
  if (Chance(0.7)) return odd[Int(0, static_cast<int>(std::size(odd)) - 1)];
  return std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
}

std::string TWorker::Text(std::size_t maxLength) {
  // The length is uniform in 0..maxLength, so an empty text is possible.
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, maxLength)(random_);
  std::string t(n, ' ');
  const bool any = Chance(0.3);
  // The bytes never include zero, so c_str sees the whole text; 30% of texts use any byte 1..255,
  // the rest printable ASCII only.
  for (auto& c : t) c = static_cast<char>(any ? Int(1, 255) : Int(32, 126));
  return t;
}

std::string TWorker::Command() {
  static const char* const known[] = {
      "\x01",         "\x23",     "\x29",         "\x20",     "\x3F\x0C", "\x3F\x00",         "\x3F\x18", "\x81",
      "\x85\x42\x01", "\xBE",     "\x85\x60",     "\x46",     "\x3F\x01", "\x85\x45\x69\x05", "\x07",     "\x8A",
      "\x85\x73\x00\x00\x00\x10", "\x04\x73\x00\x10", "\x85\x12\x00\x00\x30\x39", "\x85\x31", "\x85\x50"};
  // 60% of commands come from the fixed list; the rest are random bytes, zeros included.
  if (Chance(0.6)) {
    const char* c = known[Int(0, static_cast<int>(std::size(known)) - 1)];
    // A lone zero byte is a command of its own.
    return *c == '\0' ? std::string(1, '\0') : std::string(c);
  }
  // Random commands are 1 to 8 bytes in 80% of draws and 1 to 127 otherwise.
  std::string bytes(static_cast<std::size_t>(Int(1, Chance(0.8) ? 8 : 127)), '\0');
  for (auto& b : bytes) b = static_cast<char>(Int(0, 255));
  return bytes;
}

// Six shapes, drawn evenly: the output folder, a subfolder that may not exist, a path naming a
// file, a deep path with a trailing slash, extra trailing slashes, and random text as the last
// component.
std::string TWorker::Folder() {
  const auto& s = shared_.world.Scratch();
  switch (Int(0, 5)) {
    case 0: return (s / "out").string();
    case 1: return (s / "out" / ("sub" + std::to_string(Int(0, 3)))).string();
    case 2: return (s / "counter.bin").string();  // a file, not a folder
    case 3: return (s / "out" / "deeper" / "and deeper").string() + "/";
    case 4: return (s / "out").string() + std::string(Int(1, 3), '/');
    default: return (s / "out" / Text(40)).string();
  }
}

void TWorker::Mapped(std::int64_t code) {
  // Listed codes are 0 to 15 except 2 and 5: 7 passes, while 5, 16 or -1 are faults.
  if (code < 0 || code > 15 || code == 2 || code == 5) Fault("answered " + std::to_string(code) + ", not a listed code");
}

// Only bad indices are judged: they must answer 10, and when a buffer was passed it must hold
// "Source-ID <index> not found", so index -7 must give "Source-ID -7 not found".
void TWorker::BadIndex(std::int32_t index, std::int64_t code, TBuffer* buffer) {
  if (!IsBad(index)) return;
  if (code != 10) Fault("bad index answered " + std::to_string(code) + " instead of 10");
  if (buffer != nullptr && buffer->Text() != "Source-ID " + std::to_string(index) + " not found")
    Fault("bad index gave the text " + Quote(buffer->Text()));
}

void TWorker::CheckBuffer(const TBuffer& b, bool cutAllowed) {
  if (const std::string problem = b.Check(cutAllowed); !problem.empty()) Fault(problem);
}

// NULL passes only where it is allowed; any other text must end within 1024 bytes, and no byte
// further on is read.
void TWorker::SharedText(const char* text, bool nullAllowed) {
  if (text == nullptr) {
    if (!nullAllowed) Fault("returned NULL where a text is promised");
    return;
  }
  if (strnlen(text, 1024) == 1024) Fault("returned a text without a zero in 1024 bytes");
}

// ---- the actions ----

namespace {

using B = TWorker::TBuffer;

std::string I(std::int32_t index) { return std::to_string(index); }

// Open through one of the three open exports, on a good connection mostly.
void Open(TWorker& w) {
  // Three quarters of opens use a connection that should work; the text travels in a guarded
  // buffer so that CheckBuffer catches a write past it.
  const std::int32_t index = w.Index();
  const std::string connection = w.Chance(0.75) ? w.S().world.GoodConnection(w.Random()) : w.S().world.BadConnection(w.Random());
  B b;
  b.Put(connection);
  // Blocking is 0 in 80% of calls, otherwise any nonzero byte.
  const auto blocking = static_cast<std::uint8_t>(w.Chance(0.2) ? w.Int(1, 255) : 0);
  const int kind = w.Int(0, 2);
  const std::string args = "(" + I(index) + ", " + Quote(connection) + ", " + std::to_string(blocking);
  std::int64_t r = 0;
  auto& api = w.Api();
  if (kind == 0) {
    r = w.Call("Multi_OpenConnection" + args + ")", [&] { return api.Multi_OpenConnection(index, b.get(), blocking); });
  } else if (kind == 1) {
    r = w.Call("Multi_OpenConnectionTool" + args + ")", [&] { return api.Multi_OpenConnectionTool(index, b.get(), blocking); });
  } else {
    const auto tool = static_cast<std::uint8_t>(w.Int(0, 1));
    r = w.Call("Multi_OpenConnectionEx" + args + ", " + std::to_string(tool) + ")",
               [&] { return api.Multi_OpenConnectionEx(index, b.get(), blocking, tool); });
  }
  w.CheckBuffer(b);
  w.BadIndex(index, r, &b);
  // 0 and 1 are the open's own answers; anything else must be a listed code.
  if (r != 0 && r != 1) w.Mapped(r);
  // Only successful opens are counted, by connection kind, under countLock since every worker
  // writes the same map.
  if (r == 1) {
    std::lock_guard<std::mutex> lock(w.S().countLock);
    ++w.S().opened[TWorld::KindOf(connection)];
  }
}

void Close(TWorker& w) {
  const std::int32_t index = w.Index();
  // The export returns nothing, so 0 is recorded as its result.
  w.Call("Multi_CloseConnection(" + I(index) + ")", [&] {
    w.Api().Multi_CloseConnection(index);
    return 0;
  });
}

// An application's poll loop: one source read many times in a row.
void Poll(TWorker& w) {
  const std::int32_t index = w.Index();
  // 1 to 200 reads of one index in a row, ending early once the stop flag is set.
  const int reads = w.Int(1, 200);
  auto& api = w.Api();
  for (int i = 0; i < reads && !w.S().stop.load(); ++i) {
    const int kind = w.Int(0, 9);
    // Kinds 0 to 5 (60%) read a report line, 6 and 7 the form with a time, 8 the record form and 9
    // the tools data.
    if (kind < 6) {
      B b;
      const auto r = w.Call("Multi_GetReport(" + I(index) + ")", [&] { return api.Multi_GetReport(index, b.get()); });
      // Only a success with a nonempty line counts toward the report lines printed at the end of
      // the run.
      if (r == 1 && b.get()[0] != '\0') ++w.S().lines;
      w.CheckBuffer(b);
      w.Mapped(r);
      w.BadIndex(index, r, &b);
    } else if (kind < 8) {
      B b;
      // The value is set before the call; what the call leaves in it is not checked.
      std::int64_t ms = -7;
      const auto r = w.Call("Multi_GetReportEx(" + I(index) + ")", [&] { return api.Multi_GetReportEx(index, b.get(), &ms); });
      w.CheckBuffer(b);
      w.Mapped(r);
      w.BadIndex(index, r, &b);
    } else if (kind < 9) {
      // The record is sized by VQ_REPORT_STRUCT_SIZE rather than the default, and BadIndex gets no
      // buffer since the record holds no message text.
      B record(VQ_REPORT_STRUCT_SIZE);
      const auto r = w.Call("Multi_GetReportStruct(" + I(index) + ")", [&] { return api.Multi_GetReportStruct(index, record.get()); });
      w.CheckBuffer(record);
      w.Mapped(r);
      w.BadIndex(index, r);
    } else {
      B b;
      const auto r = w.Call("Multi_GetToolsData(" + I(index) + ")", [&] { return api.Multi_GetToolsData(index, b.get()); });
      w.CheckBuffer(b);
      w.Mapped(r);
      w.BadIndex(index, r, &b);
    }
  }
}

void Send(TWorker& w) {
  const std::int32_t index = w.Index();
  const std::string command = w.Command();
  std::int32_t len = static_cast<std::int32_t>(command.size());
  // Lengths the contract refuses; the buffer is 1024 bytes whatever the length says.
  if (w.Chance(0.1)) {
    // The odd lengths cover zero, negatives, 128 just past the accepted range and values far
    // beyond the buffer.
    static const std::int32_t odd[] = {0, -1, 128, 1024, 100000, INT_MAX, INT_MIN};
    len = odd[w.Int(0, 6)];
  }
  B b;
  b.Put(command);
  const auto r = w.Call("Multi_SendCommand(" + I(index) + ", [" + Hex(command) + "], " + std::to_string(len) + ")",
                        [&] { return w.Api().Multi_SendCommand(index, b.get(), len); });
  w.CheckBuffer(b);
  w.Mapped(r);
  // The length is judged before the index.
  if (len >= 1 && len <= 127) w.BadIndex(index, r, &b);
}

void Queries(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  // Each query takes only an index and returns an int; the table pairs the name for the journal
  // with the function pointer called.
  struct Q {
    const char* name;
    std::int32_t (*fn)(std::int32_t);
  };
  const Q queries[] = {{"Multi_GetBufferAmount", a.Multi_GetBufferAmount},
                       {"Multi_GetTransmitBufferAmount", a.Multi_GetTransmitBufferAmount},
                       {"Multi_GetUserID", a.Multi_GetUserID},
                       {"Multi_IsFileDevice", a.Multi_IsFileDevice},
                       {"Multi_IsSerialDevice", a.Multi_IsSerialDevice},
                       {"Multi_GetHardFeature", a.Multi_GetHardFeature},
                       {"Multi_HasFRam", a.Multi_HasFRam},
                       {"Multi_GetFirmwareVersion", a.Multi_GetFirmwareVersion},
                       {"Multi_GetSerialNumber", a.Multi_GetSerialNumber},
                       {"Multi_GetDeviceStartState", a.Multi_GetDeviceStartState},
                       {"Multi_GetPendingCmdsCount", a.Multi_GetPendingCmdsCount},
                       {"Multi_GetCalibFactorFloatToInt", a.Multi_GetCalibFactorFloatToInt},
                       {"Multi_RequestConnectedUser", a.Multi_RequestConnectedUser}};
  const auto& q = queries[w.Int(0, static_cast<int>(std::size(queries)) - 1)];
  // The result is not judged: the call passes when it returns without crashing or hanging.
  w.Call(std::string(q.name) + "(" + I(index) + ")", [&] { return q.fn(index); });
  // The device pointer is only reduced to null or not for the journal; it is never dereferenced.
  if (w.Chance(0.2)) w.Call("Multi_GetActualDevice(" + I(index) + ")", [&] { return a.Multi_GetActualDevice(index) != nullptr; });
}

void Settings(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  std::int64_t r = 0;
  switch (w.Int(0, 6)) {
    case 0: {
      // 70% a '.' or ',' separator, otherwise any byte.
      const char sep = w.Chance(0.7) ? (w.Chance(0.5) ? '.' : ',') : static_cast<char>(w.Int(0, 255));
      r = w.Call("Multi_SetDecimalSeparator(" + I(index) + ", " + std::to_string(sep) + ")",
                 [&] { return a.Multi_SetDecimalSeparator(index, sep); });
      break;
    }
    case 1: {
      const std::int32_t mode = w.Chance(0.7) ? w.Int(0, 2) : w.OddInt();
      r = w.Call("Multi_SetWQD(" + I(index) + ", " + std::to_string(mode) + ")", [&] { return a.Multi_SetWQD(index, mode); });
      break;
    }
    case 2: {
      const auto on = static_cast<std::uint8_t>(w.Int(0, 2));
      r = w.Call("Multi_SetSend7016(" + I(index) + ", " + std::to_string(on) + ")", [&] { return a.Multi_SetSend7016(index, on); });
      break;
    }
    case 3: {
      const std::int32_t factor = w.Chance(0.5) ? 1000 : w.OddInt();
      r = w.Call("Multi_SetCalibFactorFloatToInt(" + I(index) + ", " + std::to_string(factor) + ")",
                 [&] { return a.Multi_SetCalibFactorFloatToInt(index, factor); });
      // A factor of zero or below must answer 0; returning here skips the checks below, so a bad
      // index with such a factor is not required to answer 10.
      if (factor <= 0) {
        if (r != 0) w.Fault("a factor <= 0 answered " + std::to_string(r));
        return;
      }
      break;
    }
    case 4: {
      const std::int32_t limit = w.Chance(0.5) ? w.Int(0, 20) : w.OddInt();
      r = w.Call("Multi_SetCommandLimit(" + I(index) + ", " + std::to_string(limit) + ")",
                 [&] { return a.Multi_SetCommandLimit(index, limit); });
      break;
    }
    case 5: {
      // Texts are mostly up to 200 bytes, one time in ten up to 5000.
      const std::string text = w.Text(w.Chance(0.9) ? 200 : 5000);
      const bool fhr = w.Chance(0.5);
      r = w.Call(std::string(fhr ? "Multi_SetFHRData(" : "Multi_SetWQDCalibrationData(") + I(index) + ", " + Quote(text) + ")",
                 [&] { return fhr ? a.Multi_SetFHRData(index, text.c_str()) : a.Multi_SetWQDCalibrationData(index, text.c_str()); });
      break;
    }
    default:
      r = w.Call("Multi_ReadFHRData(" + I(index) + ")", [&] { return a.Multi_ReadFHRData(index); });
      break;
  }
  // Every other case must answer a listed code, and 10 for a bad index.
  w.Mapped(r);
  w.BadIndex(index, r);
}

void Device(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  std::int64_t r = 0;
  // 70% a login with an edge or random password, otherwise a device reset.
  if (w.Chance(0.7)) {
    const std::int32_t password = w.OddInt();
    B b;
    r = w.Call("Multi_RemoteLogin(" + I(index) + ", " + std::to_string(password) + ")",
               [&] { return a.Multi_RemoteLogin(index, password, b.get()); });
    w.CheckBuffer(b);
    w.BadIndex(index, r, &b);
  } else {
    r = w.Call("Multi_ResetDevice(" + I(index) + ")", [&] { return a.Multi_ResetDevice(index); });
    w.BadIndex(index, r);
  }
  w.Mapped(r);
}

void Logging(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  // on is 0 in 60% of calls, otherwise any nonzero byte; the tag is NULL in 30%.
  const auto on = static_cast<std::uint8_t>(w.Chance(0.6) ? 0 : w.Int(1, 255));
  const std::string tagText = w.Text(30);
  const char* tag = w.Chance(0.3) ? nullptr : tagText.c_str();
  switch (w.Int(0, 7)) {
    case 0:
    case 1: {
      // textLock is held from the call until SharedText has read the returned pointer, so no other
      // call made under this lock runs in between.
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const bool errorOnly = w.Chance(0.5);
      const char* t = nullptr;
      w.Call(std::string(errorOnly ? "Multi_Debug_ErrorOnly(" : "Multi_Debug(") + I(index) + ", " + std::to_string(on) + ", " + Q(tag) + ")",
             [&] {
               t = errorOnly ? a.Multi_Debug_ErrorOnly(index, on, tag) : a.Multi_Debug(index, on, tag);
               return t != nullptr;
             });
      w.SharedText(t);
      break;
    }
    case 2: {
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const auto errorOnly = static_cast<std::uint8_t>(w.Int(0, 1));
      const char* t = nullptr;
      w.Call("Multi_DebugStream(" + I(index) + ", " + std::to_string(on) + ", " + Q(tag) + ", " + std::to_string(errorOnly) + ")", [&] {
        t = a.Multi_DebugStream(index, on, tag, errorOnly);
        return t != nullptr;
      });
      w.SharedText(t);
      break;
    }
    case 3: {
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const char* t = nullptr;
      w.Call("Multi_DebugGetFilename(" + I(index) + ")", [&] {
        t = a.Multi_DebugGetFilename(index);
        return t != nullptr;
      });
      w.SharedText(t);
      break;
    }
    case 4: {
      const auto report = static_cast<std::uint8_t>(w.Int(0, 1)), low = static_cast<std::uint8_t>(w.Int(0, 1));
      const auto r = w.Call("Multi_DebugFlags(" + I(index) + ", " + std::to_string(report) + ", " + std::to_string(low) + ")",
                            [&] { return a.Multi_DebugFlags(index, report, low); });
      w.BadIndex(index, r);
      break;
    }
    case 5: {
      const std::int32_t type = w.Chance(0.7) ? w.Int(0, 2) : w.OddInt();
      const std::int32_t size = w.Chance(0.5) ? w.Int(0, 100000) : w.OddInt();
      // Log limits are only called, never judged.
      w.Call("Multi_DebugLogLimit(" + I(index) + ", " + std::to_string(type) + ", " + std::to_string(size) + ")",
             [&] { return a.Multi_DebugLogLimit(index, type, size); });
      break;
    }
    case 6: {
      const std::string text = w.Text(w.Chance(0.9) ? 100 : 4000);
      w.Call("Multi_DebugDefault(" + Quote(text) + ")", [&] {
        a.Multi_DebugDefault(text.c_str());
        return 0;
      });
      break;
    }
    default: {
      // Sets or reads the output path, half each, under textLock like the other calls that return
      // library text.
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const char* t = nullptr;
      if (w.Chance(0.5)) {
        const std::string folder = w.Folder();
        w.Call("Multi_SetOutputPath(" + I(index) + ", " + Quote(folder) + ")", [&] {
          t = a.Multi_SetOutputPath(index, folder.c_str());
          return t != nullptr;
        });
      } else {
        w.Call("Multi_GetOutputPath(" + I(index) + ")", [&] {
          t = a.Multi_GetOutputPath(index);
          return t != nullptr;
        });
      }
      w.SharedText(t);
      break;
    }
  }
}

void Recording(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  // Mostly one of ten short tags, "st0" to "st9", otherwise random text up to 40 bytes.
  const std::string tag = w.Chance(0.8) ? "st" + std::to_string(w.Int(0, 9)) : w.Text(40);
  std::int64_t r = 0;
  switch (w.Int(0, 3)) {
    case 0: r = w.Call("Multi_StartSaveBinaryData(" + I(index) + ", " + Quote(tag) + ")", [&] { return a.Multi_StartSaveBinaryData(index, tag.c_str()); }); break;
    case 1: r = w.Call("Multi_StopSaveBinaryData(" + I(index) + ")", [&] { return a.Multi_StopSaveBinaryData(index); }); break;
    case 2: r = w.Call("Multi_StartSaveReportData(" + I(index) + ", " + Quote(tag) + ")", [&] { return a.Multi_StartSaveReportData(index, tag.c_str()); }); break;
    default: r = w.Call("Multi_StopSaveReportData(" + I(index) + ")", [&] { return a.Multi_StopSaveReportData(index); }); break;
  }
  // Only the range 0 to 15 is required here, so 2 and 5 pass, unlike in Mapped.
  if (r < 0 || r > 15) w.Fault("answered " + std::to_string(r));
}

// The registered handler: context is the shared counter passed with it. It returns the low bit of
// the text's length plus the call count, so "abc" on the 4th call gives (3 + 4) & 1 = 1; the
// length is measured up to 65536 bytes.
std::uint8_t AppData(void* context, const char* data) {
  auto* calls = static_cast<std::atomic<std::uint64_t>*>(context);
  const auto n = ++*calls;
  return static_cast<std::uint8_t>((data != nullptr ? strnlen(data, 1 << 16) : 0) + n) & 1;
}

void Server(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  switch (w.Int(0, 7)) {
    case 0: {
      // Port 0 in 80% of starts; otherwise the port of an address the world serves, read after its
      // last ':' so "host:5000" gives 5000.
      std::uint16_t port = 0;
      if (w.Chance(0.2)) {
        const std::string address = w.S().world.ServerAddress(w.Random());
        port = static_cast<std::uint16_t>(std::atoi(address.c_str() + address.rfind(':') + 1));
      }
      const auto r = w.Call("Multi_StartTcpServer(" + I(index) + ", " + std::to_string(port) + ")",
                            [&] { return a.Multi_StartTcpServer(index, &port); });
      // On success the port written back through the pointer is noted with the world.
      if (r == 1) w.S().world.NoteServerPort(port);
      break;
    }
    case 1: w.Call("Multi_StopTcpServer(" + I(index) + ")", [&] { return a.Multi_StopTcpServer(index); }); break;
    case 2: {
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const char* t = nullptr;
      w.Call("Multi_GetTcpServerError(" + I(index) + ")", [&] {
        t = a.Multi_GetTcpServerError(index);
        return t != nullptr;
      });
      w.SharedText(t);
      break;
    }
    case 3: {
      const auto on = static_cast<std::uint8_t>(w.Int(0, 1));
      w.Call("Multi_EnableArchive(" + I(index) + ", " + std::to_string(on) + ")", [&] { return a.Multi_EnableArchive(index, on); });
      break;
    }
    case 4: {
      B b;
      // 70% a folder under the run's archive folders 0 to 3, otherwise an empty text or one of
      // Folder's shapes.
      const std::string folder = w.Chance(0.7) ? (w.S().world.Scratch() / "archive" / std::to_string(w.Int(0, 3))).string()
                                               : (w.Chance(0.5) ? std::string() : w.Folder());
      b.Put(folder);
      const auto r = w.Call("Multi_SetupArchive(" + I(index) + ", " + Quote(folder) + ")", [&] { return a.Multi_SetupArchive(index, b.get()); });
      w.CheckBuffer(b);
      w.BadIndex(index, r, &b);
      break;
    }
    case 5: {
      const std::string text = w.Text(w.Chance(0.9) ? 100 : 3000);
      const std::int32_t type = w.Chance(0.7) ? w.Int(0, 7) : w.OddInt();
      switch (w.Int(0, 3)) {
        case 0:
          w.Call("Multi_TcpReportLog(" + I(index) + ", " + Quote(text) + ", " + std::to_string(type) + ")", [&] {
            a.Multi_TcpReportLog(index, text.c_str(), type);
            return 0;
          });
          break;
        case 1: {
          const double t = w.OddDouble();
          w.Call("Multi_TcpReportLogTime(" + I(index) + ", " + Quote(text) + ", " + std::to_string(type) + ", " + std::to_string(t) + ")", [&] {
            a.Multi_TcpReportLogTime(index, text.c_str(), type, t);
            return 0;
          });
          break;
        }
        case 2: {
          // Few distinct codes: what is kept is the caller's to bound.
          const std::int32_t code = w.Int(0, 3), sub = w.Int(-1, 2);
          w.Call("Multi_TcpSaveLogData(" + I(index) + ", " + Quote(text) + ", " + std::to_string(type) + ", " + std::to_string(code) + ", " +
                     std::to_string(sub) + ")",
                 [&] {
                   a.Multi_TcpSaveLogData(index, text.c_str(), type, code, sub);
                   return 0;
                 });
          break;
        }
        default: {
          const std::int32_t code = w.Int(-1, 3), sub = w.Int(-1, 2);
          w.Call("Multi_TcpClearLogData(" + I(index) + ", " + std::to_string(type) + ", " + std::to_string(code) + ", " + std::to_string(sub) + ")",
                 [&] {
                   a.Multi_TcpClearLogData(index, type, code, sub);
                   return 0;
                 });
          break;
        }
      }
      break;
    }
    case 6: {
      const bool none = w.Chance(0.3);
      const auto r = w.Call("Multi_SetTcpAppDataCallback(" + I(index) + ", " + (none ? "NULL" : "handler") + ")", [&] {
        // NULL clears the handler; the shared counter is the context AppData receives on each
        // call.
        return a.Multi_SetTcpAppDataCallback(index, none ? nullptr : AppData, &w.S().appDataCalls);
      });
      w.Mapped(r);
      break;
    }
    default: {
      B b;
      // Application data up to 200 bytes, one time in ten up to 1023.
      const std::string text = w.Text(w.Chance(0.9) ? 200 : 1023);
      b.Put(text);
      const auto r = w.Call("Multi_TcpAppData(" + I(index) + ", " + Quote(text) + ")", [&] { return a.Multi_TcpAppData(index, b.get()); });
      w.CheckBuffer(b);
      w.Mapped(r);
      w.BadIndex(index, r, &b);
      break;
    }
  }
}

// Five shapes, drawn evenly: empty, two plain pictures, a run of 1 to 200 'm', or random text.
std::string TimePicture(TWorker& w) {
  switch (w.Int(0, 4)) {
    case 0: return "";
    case 1: return "hh:nn:ss";
    case 2: return "yyyy-mm-dd hh:nn:ss.zzz";
    case 3: return std::string(static_cast<std::size_t>(w.Int(1, 200)), 'm');
    default: return w.Text(60);
  }
}

void TcpLog(TWorker& w) {
  const std::int32_t index = w.Index();
  auto& a = w.Api();
  switch (w.Int(0, 3)) {
    case 0: {
      B b;
      const std::string address = w.Chance(0.8) ? w.S().world.ServerAddress(w.Random()) : w.Text(40);
      b.Put(address);
      const std::string name = w.Text(20);
      const std::string picture = TimePicture(w), cardPicture = TimePicture(w);
      // An out-of-range type appears in 20% of opens.
      const std::int32_t type = w.Chance(0.8) ? w.Int(0, 7) : w.OddInt();
      const std::string args = "(" + I(index) + ", " + Quote(address);
      std::int64_t r = 0;
      const int kind = w.Int(0, 3);
      // The first two variants take a name and no type, so their index is always judged.
      switch (kind) {
        case 0: r = w.Call("Multi_OpenTcpLog" + args + ", " + Quote(name) + ")", [&] { return a.Multi_OpenTcpLog(index, b.get(), name.c_str()); }); break;
        case 1:
          r = w.Call("Multi_OpenTcpLogTime" + args + ", " + Quote(name) + ", " + Quote(picture) + ")",
                     [&] { return a.Multi_OpenTcpLogTime(index, b.get(), name.c_str(), picture.c_str()); });
          break;
        case 2:
          r = w.Call("Multi_OpenTcpLogType" + args + ", " + std::to_string(type) + ", " + Quote(picture) + ")",
                     [&] { return a.Multi_OpenTcpLogType(index, b.get(), type, picture.c_str()); });
          break;
        default:
          r = w.Call("Multi_OpenTcpLogTypeTrv" + args + ", " + std::to_string(type) + ", " + Quote(picture) + ", " + Quote(cardPicture) + ")",
                     [&] { return a.Multi_OpenTcpLogTypeTrv(index, b.get(), type, picture.c_str(), cardPicture.c_str()); });
          break;
      }
      w.CheckBuffer(b);
      // An unknown log type is answered before the index is looked at.
      if (kind < 2 || (type >= 0 && type <= 7)) w.BadIndex(index, r, &b);
      break;
    }
    case 1:
      w.Call("Multi_CloseTcpLog(" + I(index) + ")", [&] {
        a.Multi_CloseTcpLog(index);
        return 0;
      });
      break;
    default:
      // Cases 2 and 3 both land here, so half the draws read 1 to 30 times in a row.
      for (int i = w.Int(1, 30); i > 0; --i) {
        B b;
        const auto r = w.Call("Multi_GetTcpLog(" + I(index) + ")", [&] { return a.Multi_GetTcpLog(index, b.get()); });
        w.CheckBuffer(b);
        w.Mapped(r);
        w.BadIndex(index, r, &b);
      }
      break;
  }
}

void Simulator(TWorker& w) {
  auto& a = w.Api();
  switch (w.Int(0, 2)) {
    case 0: {
      const std::int32_t index = w.Index();
      // Channel 1 to 24 in 70% of calls, otherwise an edge value; base and deviation keep their
      // common values in 60%.
      const std::int32_t channel = w.Chance(0.7) ? w.Int(1, 24) : w.OddInt();
      const double base = w.Chance(0.6) ? 1e7 : w.OddDouble(), dev = w.Chance(0.6) ? 0.001 : w.OddDouble();
      const auto r = w.Call("Multi_ConfigSimulatorChannel(" + I(index) + ", " + std::to_string(channel) + ", " + std::to_string(base) + ", " +
                                std::to_string(dev) + ")",
                            [&] { return a.Multi_ConfigSimulatorChannel(index, channel, base, dev); });
      w.Mapped(r);
      break;
    }
    case 1: {
      // Both settings are 0 in 80% of calls.
      const std::int32_t fdi = w.Chance(0.8) ? 0 : w.OddInt(), wqd = w.Chance(0.8) ? 0 : w.OddInt();
      w.Call("Multi_ConfigSimulator(" + std::to_string(fdi) + ", " + std::to_string(wqd) + ")", [&] {
        a.Multi_ConfigSimulator(fdi, wqd);
        return 0;
      });
      break;
    }
    default: {
      // The struct starts zeroed; every entry then gets edge doubles and any flag byte.
      VQ_FHRSettings settings{};
      for (auto& e : settings.entries) {
        e.first = w.OddDouble();
        e.second = w.OddDouble();
        e.flag = static_cast<std::uint8_t>(w.Int(0, 255));
      }
      w.Call("Multi_SimulatorFHR(...)", [&] {
        a.Multi_SimulatorFHR(settings);
        return 0;
      });
      break;
    }
  }
}

void Library(TWorker& w) {
  auto& a = w.Api();
  switch (w.Int(0, 6)) {
    case 0: {
      // Sources are never removed: created up to the cap only, so that a bad index stays bad.
      int n = w.S().sources.load();
      // The compare-exchange reserves index n for this worker alone; if another worker moved the
      // count first, or the cap is reached, nothing is created.
      if (n >= w.S().sourceCap || !w.S().sources.compare_exchange_strong(n, n + 1)) return;
      const auto r = w.Call("CreateMultiSource()", [&] { return a.CreateMultiSource(); });
      // Sources are numbered in creation order, so the reserved n must be the index returned.
      if (r != n) w.Fault("created source " + std::to_string(r) + ", expected " + std::to_string(n));
      // The new source writes into the run's folder like the first ones; textLock because the call
      // returns library text.
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const std::string folder = w.S().world.OutputFolder().string();
      w.Call("Multi_SetOutputPath(" + std::to_string(r) + ", " + Quote(folder) + ")",
             [&] { return a.Multi_SetOutputPath(static_cast<std::int32_t>(r), folder.c_str()) != nullptr; });
      break;
    }
    case 1: {
      static const std::int32_t options[] = {4711, 0x7019, 0, -1, 4712};
      const std::int32_t o = options[w.Int(0, 4)];
      w.Call("Multi_Option(" + std::to_string(o) + ")", [&] {
        a.Multi_Option(o);
        return 0;
      });
      break;
    }
    case 2: {
      const auto reset = static_cast<std::uint8_t>(w.Int(0, 1));
      // No event object can be made through the exports: the only one a caller has is none.
      w.Call("Multi_ConfigGlobalReceiveEvent(NULL, " + std::to_string(reset) + ")", [&] {
        a.Multi_ConfigGlobalReceiveEvent(nullptr, reset);
        return 0;
      });
      break;
    }
    case 3: {
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const char* t = nullptr;
      const bool error = w.Chance(0.5);
      w.Call(error ? "Multi_GetEnumerateDevicesErrorMsg()" : "Multi_GetDLLVersion()", [&] {
        t = error ? a.Multi_GetEnumerateDevicesErrorMsg() : a.Multi_GetDLLVersion();
        return t != nullptr;
      });
      // The version text must not be NULL; the enumeration error message may be.
      w.SharedText(t, error);
      break;
    }
    case 4: {
      // Three 80-byte buffers for the host name, the addresses and the error text.
      B host(80), addresses(80), error(80);
      const auto r = w.Call("Multi_GetHostAndIPs()", [&] { return a.Multi_GetHostAndIPs(host.get(), addresses.get(), error.get()); });
      for (const B* b : {&host, &addresses, &error}) w.CheckBuffer(*b);
      // 0, 1 and 6 are the answers allowed here.
      if (r != 0 && r != 1 && r != 6) w.Fault("answered " + std::to_string(r));
      break;
    }
    default: {
      // Flags 0 to 7 in 80% of calls, otherwise an edge value; the list buffer is NULL in 30%.
      const std::int32_t flags = w.Chance(0.8) ? w.Int(0, 7) : w.OddInt();
      const bool noList = w.Chance(0.3);
      B list;
      const auto r = w.Call("Multi_EnumerateDevices(" + std::string(noList ? "NULL" : "list") + ", " + std::to_string(flags) + ")",
                            [&] { return a.Multi_EnumerateDevices(noList ? nullptr : list.get(), flags); });
      w.CheckBuffer(list);
      // The result is read as failure bits, so only 0 to 7 are allowed.
      if (r < 0 || r > 7) w.Fault("failure bits " + std::to_string(r));
      break;
    }
  }
}

// ---- the single-source family, on source 0 ----

// A call that takes the caller's variable: its text in, maybe one of the library's buffers out.
template <typename F>
void ByVariable(TWorker& w, const std::string& name, const std::string& input, F&& f) {
  // legacyLock serializes the whole exchange across workers, including the update of legacyText.
  std::lock_guard<std::mutex> lock(w.S().legacyLock);
  std::string own = input;
  char* var = nullptr;
  // Choices 0 to 5 (60%) pass a private copy of the input; 6 and 7 pass the text the library
  // handed back earlier; 8 a copy padded by 1000 to 5000 'x'; 9 leaves the variable NULL.
  const int choice = w.Int(0, 9);
  if (choice < 6) var = own.data();
  else if (choice < 8) var = w.S().legacyText;  // handed back, as applications do
  else if (choice < 9) var = (own = input + std::string(static_cast<std::size_t>(w.Int(1000, 5000)), 'x')).data();  // only 1023 are read
  // The journal shows the text only when a copy the caller owns is passed.
  const std::string shown = var == own.data() ? Quote(own) : var == nullptr ? "NULL" : "<the library's text>";
  char* before = var;
  const auto r = w.Call(name + "(&" + shown + ")", [&] { return f(&var); });
  // A changed pointer means the library handed back its own text: it must end within 1025 bytes
  // and is kept so later calls can pass it back.
  if (var != nullptr && var != before) {
    if (strnlen(var, 1025) == 1025) w.Fault("handed back a text without a zero in 1025 bytes");
    w.S().legacyText = var;
  }
  // Codes 0 to 15 pass.
  if (r < 0 || r > 15) w.Fault("answered " + std::to_string(r));
}

void Legacy(TWorker& w) {
  auto& a = w.Api();
  // 28 picks: 0 to 26 have their own case and 27 falls to the default.
  const int pick = w.Int(0, 27);
  switch (pick) {
    case 0: ByVariable(w, "TR_GetReport", w.Chance(0.5) ? "." : ",", [&](char** v) { return a.TR_GetReport(v); }); break;
    case 1: ByVariable(w, "LE_ReadMonPha", w.Chance(0.5) ? "," : "x", [&](char** v) { return a.LE_ReadMonPha(v); }); break;
    case 2: {
      const std::string c = w.Chance(0.7) ? w.S().world.GoodConnection(w.Random()) : w.S().world.BadConnection(w.Random());
      const bool blocking = w.Chance(0.3);
      ByVariable(w, blocking ? "TR_OpenPortBlockingIO" : "TR_OpenPort", c,
                 [&](char** v) { return blocking ? a.TR_OpenPortBlockingIO(v) : a.TR_OpenPort(v); });
      break;
    }
    case 3: ByVariable(w, "TR_SendCommand", w.Command(), [&](char** v) { return a.TR_SendCommand(v); }); break;
    case 4: ByVariable(w, "VQ_EnumerateDevices", "", [&](char** v) { return a.VQ_EnumerateDevices(v, w.Int(0, 7)); }); break;
    case 5: ByVariable(w, "VQ_GetTcpLog", "", [&](char** v) { return a.VQ_GetTcpLog(v); }); break;
    case 6: {
      const std::string address = w.S().world.ServerAddress(w.Random());
      ByVariable(w, "VQ_OpenTcpLog", address, [&](char** v) { return a.VQ_OpenTcpLog(v, "stress"); });
      break;
    }
    case 7: ByVariable(w, "TR_GetTRH", w.Chance(0.5) ? "." : "", [&](char** v) { return a.TR_GetTRH(v); }); break;
    case 8: {
      B b;
      // The buffer holds "." or "," going in.
      b.Put(w.Chance(0.5) ? "." : ",");
      const auto r = w.Call("LV_GetReport()", [&] { return a.LV_GetReport(b.get()); });
      w.CheckBuffer(b);
      w.Mapped(r);
      break;
    }
    case 9: {
      B b;
      const std::string c = w.Chance(0.7) ? w.S().world.GoodConnection(w.Random()) : w.S().world.BadConnection(w.Random());
      b.Put(c);
      const bool java = w.Chance(0.5);
      const auto blocking = static_cast<std::uint8_t>(w.Int(0, 1)), tool = static_cast<std::uint8_t>(w.Int(0, 1));
      w.Call(std::string(java ? "Java_OpenPort(" : "LV_OpenPort(") + Quote(c) + ")",
             [&] { return java ? a.Java_OpenPort(b.get(), blocking, tool) : a.LV_OpenPort(b.get()); });
      w.CheckBuffer(b);
      break;
    }
    case 10: w.Call("TR_ClosePort()", [&] { a.TR_ClosePort(); return 0; }); break;
    case 11: {
      B b;
      const std::string command = w.Command();
      b.Put(command);
      if (w.Chance(0.5)) {
        // 80% of Java sends pass the true length, the rest an edge value.
        const std::int32_t len = w.Chance(0.8) ? static_cast<std::int32_t>(command.size()) : w.OddInt();
        w.Call("Java_SendCommand([" + Hex(command) + "], " + std::to_string(len) + ")", [&] { return a.Java_SendCommand(b.get(), len); });
      } else {
        w.Call("LV_SendCommand([" + Hex(command) + "])", [&] { return a.LV_SendCommand(b.get()); });
      }
      w.CheckBuffer(b);
      break;
    }
    case 12: {
      B b;
      w.Call("Java_GetToolsData()", [&] { return a.Java_GetToolsData(b.get()); });
      w.CheckBuffer(b);
      break;
    }
    case 13: {
      B b;
      w.Call("LV_EnumerateDevices()", [&] { return a.LV_EnumerateDevices(b.get(), w.Int(0, 7)); });
      w.CheckBuffer(b);
      break;
    }
    case 14: {
      B b;
      const std::string address = w.S().world.ServerAddress(w.Random());
      b.Put(address);
      w.Call("LV_OpenTcpLog(" + Quote(address) + ")", [&] { return a.LV_OpenTcpLog(b.get(), "stress"); });
      w.CheckBuffer(b);
      break;
    }
    case 15: {
      B b;
      w.Call("LV_GetTcpLog()", [&] { return a.LV_GetTcpLog(b.get()); });
      w.CheckBuffer(b);
      break;
    }
    case 16: {
      std::uint16_t port = 0;
      // The journal shows port 0, the value passed in; on success the port written back is noted.
      const auto r = w.Call("VQ_StartTcpServer(0)", [&] { return a.VQ_StartTcpServer(&port); });
      if (r == 1) w.S().world.NoteServerPort(port);
      break;
    }
    case 17: w.Call("VQ_StopTcpServer()", [&] { return a.VQ_StopTcpServer(); }); break;
    case 18: {
      const std::string text = w.Text(100);
      w.Call("VQ_TcpReportLog(" + Quote(text) + ")", [&] { a.VQ_TcpReportLog(text.c_str(), w.Int(0, 7)); return 0; });
      break;
    }
    case 19: w.Call("VQ_CloseTcpLog()", [&] { a.VQ_CloseTcpLog(); return 0; }); break;
    case 20: {
      switch (w.Int(0, 3)) {
        case 0: w.Call("StartSaveBinaryData()", [&] { return a.StartSaveBinaryData(); }); break;
        case 1: w.Call("StopSaveBinaryData()", [&] { return a.StopSaveBinaryData(); }); break;
        case 2: w.Call("StartSaveReportData()", [&] { return a.StartSaveReportData(); }); break;
        default: w.Call("StopSaveReportData()", [&] { return a.StopSaveReportData(); }); break;
      }
      break;
    }
    case 21: {
      switch (w.Int(0, 4)) {
        case 0: w.Call("VQ_GetUserID()", [&] { return a.VQ_GetUserID(); }); break;
        case 1: w.Call("VQ_GetCFBufferAmount()", [&] { return a.VQ_GetCFBufferAmount(); }); break;
        case 2: w.Call("VQ_IsFileDevice()", [&] { return a.VQ_IsFileDevice(); }); break;
        case 3: w.Call("VQ_GetPendingCmdsCount()", [&] { return a.VQ_GetPendingCmdsCount(); }); break;
        default: {
          const std::int32_t limit = w.OddInt();
          w.Call("VQ_SetCommandLimit(" + std::to_string(limit) + ")", [&] { return a.VQ_SetCommandLimit(limit); });
          break;
        }
      }
      break;
    }
    case 22: {
      std::lock_guard<std::mutex> lock(w.S().textLock);
      const char* t = nullptr;
      const int which = w.Int(0, 3);
      const auto on = static_cast<std::uint8_t>(w.Int(0, 1));
      static const char* const names[] = {"VQ_GetDLLVersion()", "VQ_GetEnumerateDevicesErrorMsg()", "VQ_GetTcpServerError()", "VQ_Debug("};
      // Only VQ_Debug takes an argument, appended to its name in the journal.
      w.Call(std::string(names[which]) + (which == 3 ? std::to_string(on) + ")" : ""), [&] {
        t = which == 0 ? a.VQ_GetDLLVersion() : which == 1 ? a.VQ_GetEnumerateDevicesErrorMsg() : which == 2 ? a.VQ_GetTcpServerError() : a.VQ_Debug(on);
        return t != nullptr;
      });
      // Only the version text must be non-NULL.
      w.SharedText(t, which != 0);
      break;
    }
    case 23: {
      std::lock_guard<std::mutex> lock(w.S().textLock);
      // Only folders of the run: the family's default log follows this folder.
      const std::string folder = (w.S().world.OutputFolder() / ("legacy" + std::to_string(w.Int(0, 2)))).string();
      const char* t = nullptr;
      w.Call("VQ_SetOutputPath(" + Quote(folder) + ")", [&] {
        t = a.VQ_SetOutputPath(folder.c_str());
        return t != nullptr;
      });
      w.SharedText(t);
      break;
    }
    case 24: {
      const auto on = static_cast<std::uint8_t>(w.Int(0, 1));
      w.Call("TR_Debug(" + std::to_string(on) + ")", [&] { a.TR_Debug(on); return 0; });
      break;
    }
    case 25: {
      // n is -1 in half of the calls, otherwise an edge value.
      const std::int32_t n = w.Chance(0.5) ? -1 : w.OddInt();
      w.Call("TR_Log(" + std::to_string(n) + ")", [&] { a.TR_Log(n); return 0; });
      break;
    }
    case 26: {
      if (w.Chance(0.5)) {
        w.Call("TR_DebugFlags()", [&] { return a.TR_DebugFlags(static_cast<std::uint8_t>(w.Int(0, 1)), static_cast<std::uint8_t>(w.Int(0, 1))); });
      } else {
        const std::int32_t type = w.Int(-1, 3), size = w.OddInt();
        w.Call("TR_DebugLogLimit(" + std::to_string(type) + ", " + std::to_string(size) + ")", [&] { return a.TR_DebugLogLimit(type, size); });
      }
      break;
    }
    default: {
      B host(80), addresses(80), error(80);
      const auto r = w.Call("VQ_GetHostAndIPs()", [&] { return a.VQ_GetHostAndIPs(host.get(), addresses.get(), error.get()); });
      // Unlike the multi-source form, these buffers must hold a terminating zero and only 0 or 1
      // may be answered.
      for (const B* b : {&host, &addresses, &error}) w.CheckBuffer(*b, false);
      if (r != 0 && r != 1) w.Fault("answered " + std::to_string(r));
      break;
    }
  }
}

}  // namespace

// The weights total 112, so Poll runs about 36% of actions (40/112) and Device under 2% (2/112).
// The table is a function-local static, built once on the first call, whichever worker comes
// first.
const std::vector<TWeightedAction>& Actions() {
  static const std::vector<TWeightedAction> actions = {
      {40, Poll},    {9, Open},      {3, Close},    {10, Send},     {8, Queries}, {6, Settings}, {2, Device},
      {5, Logging},  {4, Recording}, {6, Server},   {5, TcpLog},    {3, Simulator}, {3, Library}, {8, Legacy},
  };
  return actions;
}

}  // namespace vq::stress
