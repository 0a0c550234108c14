// Golden frames of each card kind, their bytes worked out by hand from the card formats. They
// hold the emulated cards' own writer (testkit/emulators/wire_writer) and the library's
// decoders to the same bytes: the emulators no longer build their frames with the library's
// encoders, so a fault in an encoder that its decoder mirrors no longer passes unseen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulators/wire_writer.hpp"
#include "protocol/cdc_header.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/connected_users.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/serial_ack.hpp"
#include "test_bytes.hpp"

namespace vq::test {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ptColdfire report frames. LEN = payload + 2; CHK makes LEN + payload + CHK = 0 mod 256;
// 0xBC..0xBF go out as 0xBC, byte + 4, counted in the leading ESC byte.
struct ColdfireCase {
  const char* what;
  Bytes payload;
  Bytes usb;     // with ESC byte and 0xBF end
  Bytes serial;  // without ESC byte, 0xBD end
};

std::vector<ColdfireCase> ColdfireCases() {
  Bytes longZeros(186, 0);
  // 186 zero bytes: LEN 188 = 0xBC is escaped; CHK = 0x100 - 0xBC = 0x44.
  Bytes longUsb = Hex("01 BC C0");
  longUsb.insert(longUsb.end(), longZeros.begin(), longZeros.end());
  for (const auto b : Hex("44 BF")) longUsb.push_back(b);
  Bytes longSerial(longUsb.begin() + 1, longUsb.end());
  longSerial.back() = 0xBD;
  return {
      // 8 + 0x70 + 0x16 + 0x01 = 0x8F, CHK 0x71.
      {"7016 time stamp 1", Hex("70 16 00 00 00 01"), Hex("00 08 70 16 00 00 00 01 71 BF"),
       Hex("08 70 16 00 00 00 01 71 BD")},
      // 4 + 0x70 + 0xBC = 0x130, CHK 0xD0; the payload's 0xBC is escaped.
      {"escaped payload byte", Hex("70 BC"), Hex("01 04 70 BC C0 D0 BF"), Hex("04 70 BC C0 D0 BD")},
      // 4 + 0x70 + 0xD0 = 0x144, CHK 0xBC, itself escaped.
      {"escaped checksum", Hex("70 D0"), Hex("01 04 70 D0 BC C0 BF"), Hex("04 70 D0 BC C0 BD")},
      // A measurement (mode 2, interval 3) with one 7-byte value holding 0xBD.
      // 0x0B + 0x23 + 0x12 + 0x34 + 0x56 + 0x78 + 0x9A + 0xBD + 0x01 = 0x29A, CHK 0x66.
      {"measurement", Hex("23 00 12 34 56 78 9A BD 01"), Hex("01 0B 23 00 12 34 56 78 9A BC C1 01 66 BF"),
       Hex("0B 23 00 12 34 56 78 9A BC C1 01 66 BD")},
      {"escaped length byte", longZeros, longUsb, longSerial},
  };
}

TEST(GoldenFrames, ColdfireReportFramesAsWrittenAndAsDecoded) {
  for (const auto& c : ColdfireCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Of(wire::ReportFrame(Text(c.payload))), c.usb);
    EXPECT_EQ(Of(wire::ReportFrame(Text(c.payload), false, 0xBD)), c.serial);

    const TFrameDecodeResult usb = DecodeReportFrame(c.usb);
    ASSERT_EQ(usb.Status, TFrameStatus::fsComplete) << usb.ErrorText;
    EXPECT_EQ(usb.Payload, c.payload);
    EXPECT_EQ(usb.Consumed, c.usb.size());

    TSerialAckState state;
    TSerialStep step;
    for (const auto b : c.serial) step = SerialAckFeed(state, b);
    ASSERT_EQ(step.Event, TSerialEvent::seFrameOk);
    EXPECT_EQ(step.Payload, c.payload);
    EXPECT_EQ(step.Answer, 0xBD) << "a good frame is acknowledged with its end byte";
  }
}

// CDC header: magic 0xBFBFBFBF and seven big-endian words.
TEST(GoldenFrames, CdcHeaderAsWrittenAndAsDecoded) {
  wire::CdcHeader h;
  h.size = 0x40;
  h.byteCount = 0x0A;
  h.offset = 0x06;
  h.flags = 0x00000F0C;  // channel mask 0x00000F, channel-mask and repeat-address flags
  h.writePtr = 0x00020010;
  h.readPtr = 0x00020006;
  const Bytes golden = Hex(
      "BF BF BF BF  00 00 00 40  00 00 00 0A  00 00 00 06"
      "00 00 0F 0C  00 02 00 10  00 02 00 06  00 00 00 00");
  EXPECT_EQ(Of(wire::CdcHeaderBytes(h)), golden);

  const auto parsed = ParseCDCHeader(golden);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(IsValidCDCHeader(*parsed));
  EXPECT_EQ(parsed->Size, 0x40u);
  EXPECT_EQ(parsed->ByteCount, 0x0Au);
  EXPECT_EQ(parsed->Offset, 0x06u);
  EXPECT_EQ(parsed->Flags, 0x0F0Cu);
  EXPECT_EQ(parsed->WritePtr, 0x00020010u);
  EXPECT_EQ(parsed->ReadPtr, 0x00020006u);
}

// ptESP transmit reports: "TRV2", type, count, little-endian fields, the checksum byte at
// offset 15 making the byte sum zero, 8 bytes per value.
struct TransmitCase {
  const char* what;
  wire::TransmitHeader header;
  Bytes values;
  Bytes golden;
  Bytes payload;  // the report payload the library makes of it (flag version 0)
};

TEST(GoldenFrames, EspTransmitReportsAsWrittenAndAsDecoded) {
  const TransmitCase cases[] = {
      // Sum of the other bytes 0x1DD: checksum 0x23. User 2, buffer pointer 0x10.
      {"measurement, mode 2 interval 3, one value",
       {0x23, 0x1234, 0x00000001, 1u << 20 | 0x10},
       Hex("01 02 03 04 05 06 07 08"),
       Hex("54 52 56 32 23 01 34 12 01 00 00 00 10 00 10 23 01 02 03 04 05 06 07 08"),
       Hex("23 00 01 02 03 04 05 06 07 08")},
      // Status 254, too many users: sum 0x29F, checksum 0x61.
      {"status too many users", {0x73, 254, 0, 0}, {},
       Hex("54 52 56 32 73 00 FE 00 00 00 00 00 00 00 00 61"),
       Of("\x7F\xFA" "Too many users")},
      // Time stamp 10 x 100 ms, user 4, buffer pointer 0x1FFFC: sum 0x3D6, checksum 0x2A.
      {"time stamp", {0x72, 0, 10, 3u << 20 | 0x1FFFC}, {},
       Hex("54 52 56 32 72 00 00 00 0A 00 00 00 FC FF 31 2A"),
       Hex("70 16 00 00 00 0A")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Of(wire::TransmitReport(c.header, Text(c.values))), c.golden);

    EXPECT_EQ(TransmitReportByteSum(c.golden), 0);
    const auto report = ParseTransmitReport(c.golden);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->Header.Type, c.header.type);
    EXPECT_EQ(report->Header.ValueCount, c.values.size() / 8);
    EXPECT_EQ(report->Header.FPGA, c.header.field6);
    EXPECT_EQ(report->Header.Flags, c.header.field8);
    EXPECT_EQ(report->Header.CheckWord & 0xFFFFFF, c.header.checkWord);
    EXPECT_EQ(ConvertTransmitReport(*report, 0), c.payload);
  }
}

// Connected users: USB, nobody, 192.168.1.20, serial.
TEST(GoldenFrames, ConnectedUsersAsWrittenAndAsDecoded) {
  std::array<wire::ConnectedUser, 4> users{};
  users[0].kind = 2;
  users[2].network = true;
  users[2].address = {192, 168, 1, 20};
  users[3].kind = 4;
  const Bytes esp = Hex("02 00 00 00  00 00 00 00  C0 A8 01 14  04 00 00 00");
  const Bytes coldfire = Hex("00 00 00 02  00 00 00 00  C0 A8 01 14  00 00 00 04");
  EXPECT_EQ(Of(wire::ConnectedUsers(users, true)), esp);
  EXPECT_EQ(Of(wire::ConnectedUsers(users, false)), coldfire);
  for (const auto& [bytes, peer] : {std::pair{esp, ptESP}, std::pair{coldfire, ptColdfire}}) {
    SCOPED_TRACE(peer == ptESP ? "ptESP" : "ptColdfire");
    const auto parsed = ParseConnectedUsers(bytes, peer);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)[0].Kind, cuUsb);
    EXPECT_EQ((*parsed)[1].Kind, cuNone);
    EXPECT_EQ((*parsed)[2].Kind, cuNetwork);
    EXPECT_EQ((*parsed)[2].Address, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ((*parsed)[3].Kind, cuSerial);
  }
}

}  // namespace
}  // namespace vq::test
