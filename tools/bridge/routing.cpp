#include "bridge/routing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

namespace vqtool::bridge {

int LineCode(std::string_view line) {
  // A code is four hexadecimal digits that run into their separator (";", ":", " ") or end
  // the line; "70015" is no code.
  if (line.size() < 4 || (line.size() > 4 && std::isxdigit(static_cast<unsigned char>(line[4])))) return -1;
  unsigned code = 0;
  const auto r = std::from_chars(line.data(), line.data() + 4, code, 16);
  return r.ec == std::errc() && r.ptr == line.data() + 4 ? static_cast<int>(code) : -1;
}

TRoute RouteCode(int code) {
  TRoute r;
  switch (code) {
    case 0x7001: r.info = "version"; break;
    case 0x7901: r.info = "7901"; break;
    case 0x7902: r.info = "7902"; break;
    case 0x7F22:  // data-flow check: a measurement or a time stamp is missing
    case 0x7F23:  // receive buffer cleared after an overflow
    case 0x7022:  // receive buffer cleared
    case -1:      // the library's error texts carry no code
      r.event = true;
      break;
    default: break;
  }
  return r;
}

TRoute RouteLine(std::string_view line) { return RouteCode(LineCode(line)); }

TRecordView ViewRecord(const unsigned char* record, std::size_t size) {
  TRecordView v;
  if (size < 16) return v;
  v.type = record[0];
  v.result = record[1];
  std::uint16_t code = 0;
  std::int32_t length = 0;
  std::memcpy(&code, record + 2, 2);
  std::memcpy(&length, record + 4, 4);
  v.code = code;
  if (v.type == 1 || v.type == 2) {
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), size - 16);
    const char* text = reinterpret_cast<const char*>(record + 16);
    v.text.assign(text, std::find(text, text + n, '\0'));
  }
  return v;
}

TBatcher::TBatcher(std::string topic, std::size_t maxItems, std::chrono::milliseconds maxAge,
                   std::string_view separator)
    : topic_(std::move(topic)), maxItems_(std::max<std::size_t>(maxItems, 1)), maxAge_(maxAge), separator_(separator) {}

void TBatcher::Add(std::string_view item, Clock::time_point now) {
  if (items_ == 0) first_ = now;
  else payload_ += separator_;
  payload_ += item;
  ++items_;
}

bool TBatcher::Due(Clock::time_point now) const {
  return items_ > 0 && (items_ >= maxItems_ || now - first_ >= maxAge_);
}

TMessage TBatcher::Take() {
  TMessage m{topic_, std::move(payload_), false, items_};
  payload_.clear();
  items_ = 0;
  return m;
}

}  // namespace vqtool::bridge
