// The bytes an emulated card puts on the wire, written here from the card formats themselves
// and not with the library's encoders: a fault in an encoder of the library that its decoder
// mirrors would otherwise pass every test that talks to an emulated card. The golden frames of
// tests/unit/protocol/golden_frames_test.cpp hold this writer and the library's decoders to
// bytes worked out by hand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::test::wire {

// ---- ptColdfire ----
// A report frame: [ESC] LEN payload CHK end. LEN is the payload length + 2 modulo 256, CHK
// makes LEN + payload + CHK add up to 0 modulo 256, and every byte 0xBC..0xBF among LEN,
// payload and CHK goes out as 0xBC, byte + 4. ESC, the number of such pairs, leads the frame
// on USB, HID, CAN and network links; serial links send the frame without it.
std::string ReportFrame(std::string_view payload, bool escapeCount = true, std::uint8_t end = 0xBF);

// The 32-byte header of a CDC block (USB CDC and the network data connection): the magic
// 0xBFBFBFBF and the seven words below, all big-endian.
struct CdcHeader {
  std::uint32_t size = 0;       // length of the data area after the header
  std::uint32_t byteCount = 0;  // valid bytes in it
  std::uint32_t offset = 0;     // they start at offset AND (size - 1)
  std::uint32_t flags = 0;      // bit 0 cleared, 1 tools, 2 channel mask, 3 repeat address, 5 shared; 8..31 mask
  std::uint32_t writePtr = 0;
  std::uint32_t readPtr = 0;
  std::uint32_t reserved = 0;
};
std::string CdcHeaderBytes(const CdcHeader& h);
inline constexpr std::size_t kCdcHeaderBytes = 32;
inline constexpr std::uint32_t kCdcBufferCleared = 1u << 0;
inline constexpr std::uint32_t kCdcToolsData = 1u << 1;
inline constexpr std::uint32_t kCdcChannelMask = 1u << 2;
inline constexpr std::uint32_t kCdcRepeatAddress = 1u << 3;
inline constexpr std::uint32_t kCdcSharedCard = 1u << 5;

// ---- ptESP ----
// A transmit report: "TRV2", type, value count, the 16-bit field at offset 6, the 32-bit field
// at offset 8, the check word at offset 12 (its top byte the checksum that makes the 8-bit
// sum of the whole report zero), then 8 bytes per value. Multi-byte fields little-endian.
struct TransmitHeader {
  std::uint8_t type = 0;
  std::uint16_t field6 = 0;     // FPGA time, message code, status or NVS letter and index
  std::uint32_t field8 = 0;     // flags or 100 ms counter
  std::uint32_t checkWord = 0;  // bits 20..23 user - 1, 18..19 scrambler, 0..18 buffer pointer; 24..31 ignored
};
// `values` holds whole 8-byte values, at most 24 of them (a longer or ragged one is cut).
std::string TransmitReport(const TransmitHeader& h, std::string_view values);

// ---- both ----
// One entry of the connected-users block: a kind (2 USB, 3 CAN, 4 serial; 0 nobody), 32 bits
// little-endian for ptESP and big-endian for ptColdfire, or a network user's IPv4 address,
// its bytes in address order.
struct ConnectedUser {
  std::uint32_t kind = 0;
  bool network = false;
  std::array<std::uint8_t, 4> address{};
};
std::string ConnectedUsers(const std::array<ConnectedUser, 4>& users, bool esp);

}  // namespace vq::test::wire
