/*
 * Writes card wire formats byte by byte. ReportFrame frames and escapes a ptColdfire payload,
 * CdcHeaderBytes and TransmitReport lay out fixed headers, and ConnectedUsers packs four 4-byte
 * entries. The helpers only append, so each result is built front to back.
 */
#include "emulators/wire_writer.hpp"

namespace vq::test::wire {

namespace {

// Big-endian: 0x01020304 appends 01 02 03 04.
void PutBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift & 0xFF));
}

void PutLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

std::uint8_t Byte(char c) { return static_cast<std::uint8_t>(c); }

}  // namespace

std::string ReportFrame(std::string_view payload, bool escapeCount, std::uint8_t end) {
  std::string plain;
  // Example: payload 41 gives LEN 03 and a sum of 0x44, so CHK is 0xBC, which is escaped to BC C0;
  // the wire is then 01 03 41 BC C0 BF.
  plain.push_back(static_cast<char>((payload.size() + 2) & 0xFF));
  plain.append(payload);
  unsigned sum = 0;
  for (const char c : plain) sum += Byte(c);
  plain.push_back(static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF));
  std::string wire;
  unsigned pairs = 0;
  for (const char c : plain) {
    const std::uint8_t b = Byte(c);
    if (b >= 0xBC && b <= 0xBF) {
      wire.push_back(static_cast<char>(0xBC));
      wire.push_back(static_cast<char>(b + 4));
      ++pairs;
    } else {
      wire.push_back(c);
    }
  }
  // The count is inserted only after escaping, so the count byte itself is never escaped.
  if (escapeCount) wire.insert(wire.begin(), static_cast<char>(pairs & 0xFF));
  wire.push_back(static_cast<char>(end));
  return wire;
}

std::string CdcHeaderBytes(const CdcHeader& h) {
  std::string out;
  for (const std::uint32_t word :
       {0xBFBFBFBFu, h.size, h.byteCount, h.offset, h.flags, h.writePtr, h.readPtr, h.reserved})
    PutBE32(out, word);
  return out;
}

std::string TransmitReport(const TransmitHeader& h, std::string_view values) {
  std::size_t count = values.size() / 8;
  if (count > 24) count = 24;
  std::string out = "TRV2";
  out.push_back(static_cast<char>(h.type));
  out.push_back(static_cast<char>(count));
  PutLE(out, h.field6, 2);
  PutLE(out, h.field8, 4);
  PutLE(out, h.checkWord & 0x00FFFFFF, 3);
  out.push_back('\0');  // the checksum, below
  out.append(values.substr(0, 8 * count));
  unsigned sum = 0;
  for (const char c : out) sum += Byte(c);
  // Byte 15 was zero while summing, so after this the whole 16-byte header plus the values adds up
  // to 0 modulo 256.
  out[15] = static_cast<char>((0x100 - (sum & 0xFF)) & 0xFF);
  return out;
}

// Always 16 bytes: four 4-byte entries in slot order.
std::string ConnectedUsers(const std::array<ConnectedUser, 4>& users, bool esp) {
  std::string out;
  for (const ConnectedUser& u : users) {
    if (u.network)
      out.append(reinterpret_cast<const char*>(u.address.data()), u.address.size());
    else if (esp)
      PutLE(out, u.kind, 4);
    else
      PutBE32(out, u.kind);
  }
  return out;
}

}  // namespace vq::test::wire
