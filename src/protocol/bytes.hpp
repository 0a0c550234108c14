// Byte-order helpers shared by the wire-format modules. Callers check the span length first;
// these never look beyond the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::wire_bytes {

inline std::uint16_t LoadBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline std::uint16_t LoadLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
inline std::uint32_t LoadLE32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}
inline std::uint64_t LoadLE64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(LoadLE32(p + 4)) << 32 | LoadLE32(p);
}

inline void AppendBE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  AppendBE16(out, static_cast<std::uint16_t>(v >> 16));
  AppendBE16(out, static_cast<std::uint16_t>(v));
}
inline void AppendLE16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AppendLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  AppendLE16(out, static_cast<std::uint16_t>(v));
  AppendLE16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void AppendText(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// A copy in the string form the library hands frames around in.
inline std::string AsString(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
// A two-byte command or reply head, as it goes on the wire.
inline std::string TwoBytes(std::uint8_t first, std::uint8_t second) {
  return std::string{static_cast<char>(first), static_cast<char>(second)};
}

}  // namespace vq::wire_bytes
