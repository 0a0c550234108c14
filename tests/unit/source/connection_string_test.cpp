// Connection strings: every prefix, keyword and selection rule, with the exact messages.
#include <gtest/gtest.h>

#include "source/connection_string.hpp"

namespace vq {
namespace {

using K = TConnectionKind;

// result is the classification outcome, since splitting is asserted to succeed for every row
// except ":5000"; port, baud and userId are checked right after the split.
struct Case {
  const char* text;
  TVQ_Result result;  // of split, then of classification
  K kind;
  const char* port;
  const char* baud;
  int userId;
  const char* message;  // classification message ("" when accepted)
};

// The table shows the selection rules. USERID=7 is refused (it stays 255) while 2 is kept. An
// address with 500 is no IP and falls back to LocalOrFile. "DemoData" must match its case exactly,
// but the "CAN" prefix may be in any case, and outer spaces are trimmed. CAN accepts only channel
// up to 2 and type 0x20 or 0x21. TCP needs a numeric IP and a port below 65536. Archive times use
// the form yyyymmdd_hhmmss, with an optional end after ";".
const Case kCases[] = {
    {"COM3:9600", VQ_No_Err, K::LocalOrFile, "COM3", "9600", 255, ""},
    {"COM3:fast", VQ_No_Err, K::LocalOrFile, "COM3", "fast", 255, ""},
    {"/dev/ttyUSB0:115200", VQ_No_Err, K::LocalOrFile, "/dev/ttyUSB0", "115200", 255, ""},
    {"USERID=7 COM3:9600", VQ_No_Err, K::LocalOrFile, "COM3", "9600", 255, ""},
    {"userid=2 192.168.1.50:5000", VQ_No_Err, K::NetworkIp, "192.168.1.50", "5000", 2, ""},
    {"192.168.1.50", VQ_No_Err, K::NetworkIp, "192.168.1.50", "", 255, ""},
    {"192.168.1.500:5000", VQ_No_Err, K::LocalOrFile, "192.168.1.500", "5000", 255, ""},
    {"HOST:/card.lab:5000", VQ_No_Err, K::NetworkHost, "card.lab", "5000", 255, ""},
    {"  cAn:dizid3  ", VQ_No_Err, K::Can, "cAn", "dizid3", 255, ""},
    {"CAN:DIZID1 CHANNEL2 TYPE=0x21", VQ_No_Err, K::Can, "CAN", "DIZID1 CHANNEL2 TYPE=0x21", 255, ""},
    {"CAN:DIZIDG", VQ_Err_BadFormat, K::Can, "CAN", "DIZIDG", 255, "Invalid CAN address: "},
    {"CAN:DIZID3 CHANNEL4", VQ_Err_BadFormat, K::Can, "CAN", "DIZID3 CHANNEL4", 255, "Invalid CAN address: "},
    {"CAN:DIZID3 TYPE=0x22", VQ_Err_BadFormat, K::Can, "CAN", "DIZID3 TYPE=0x22", 255, "Invalid CAN address: "},
    {"CAN:NODE3", VQ_Err_BadFormat, K::Can, "CAN", "NODE3", 255, "Invalid CAN address: "},
    {"TCP:192.168.1.10:6000", VQ_No_Err, K::Tcp, "TCP:192.168.1.10", "6000", 255, ""},
    {"tcp:192.168.1.10:70000", VQ_Err_BadFormat, K::Tcp, "tcp:192.168.1.10", "70000", 255, "Invalid TCP-Server address: "},
    {"TCP:localhost:6000", VQ_Err_BadFormat, K::Tcp, "TCP:localhost", "6000", 255, "Invalid TCP-Server address: "},
    {"ARCHIVE:10.0.0.1:6000 20240101_120000", VQ_No_Err, K::Archive, "ARCHIVE:10.0.0.1", "6000 20240101_120000", 255, ""},
    {"ARCHIVE:10.0.0.1:6000 20240101_120000;20240101_130000", VQ_No_Err, K::Archive, "ARCHIVE:10.0.0.1",
     "6000 20240101_120000;20240101_130000", 255, ""},
    {"ARCHIVE:10.0.0.1:6000", VQ_Err_BadFormat, K::Archive, "ARCHIVE:10.0.0.1", "6000", 255, "TCP-Archive StartTime missing: "},
    {"ARCHIVE:10.0.0.1:6000 2024-01-01", VQ_Err_BadFormat, K::Archive, "ARCHIVE:10.0.0.1", "6000 2024-01-01", 255,
     "Invalid TCP-Archive StartTime: "},
    {"ARCHIVE:10.0.0.1:6000 20240101_120000;late", VQ_Err_BadFormat, K::Archive, "ARCHIVE:10.0.0.1",
     "6000 20240101_120000;late", 255, "Invalid TCP-Archive EndTime: "},
    {"DemoData", VQ_No_Err, K::Simulator, "DemoData", "", 255, ""},
    {"demodata", VQ_No_Err, K::LocalOrFile, "demodata", "", 255, ""},
    {"TRN:/10.0.0.5", VQ_No_Err, K::Trn, "10.0.0.5", "", 255, ""},
    {"run.bin LOOP_FOR_EVER", VQ_No_Err, K::LocalOrFile, "run.bin", "", 255, ""},
    {":5000", VQ_Err_BadFormat, K::LocalOrFile, "", "", 255, ""},
};

TEST(ConnectionString, SplitAndSelectionTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    TConnectionString cs;
    // This callback says no file exists, so a drive-letter path is split at its colon.
    const TVQ_Result split = SplitConnectionString(c.text, cs, [](const std::string&) { return false; });
    // ":5000" already fails while splitting, so it has no classification to check.
    if (std::string(c.text) == ":5000") {
      EXPECT_EQ(split, VQ_Err_BadFormat);
      continue;
    }
    ASSERT_EQ(split, VQ_No_Err);
    EXPECT_EQ(cs.port, c.port);
    EXPECT_EQ(cs.baud, c.baud);
    EXPECT_EQ(cs.userId, c.userId);
    TConnectionTarget t;
    std::string message;
    EXPECT_EQ(ClassifyConnection(cs, t, message), c.result);
    EXPECT_EQ(message, c.message);
    // The kind is compared only when classification succeeds.
    if (c.result == VQ_No_Err) {
      EXPECT_EQ(static_cast<int>(t.kind), static_cast<int>(c.kind));
    }
  }
}

TEST(ConnectionString, ParsedDetailsOfEachKind) {
  auto parse = [](const std::string& text, TConnectionString& cs, TConnectionTarget& t) {
    std::string m;
    // A null callback is accepted here as well.
    ASSERT_EQ(SplitConnectionString(text, cs, nullptr), VQ_No_Err);
    ASSERT_EQ(ClassifyConnection(cs, t, m), VQ_No_Err) << m;
  };
  TConnectionString cs;
  TConnectionTarget t;
  parse("CAN:DIZID3", cs, t);
  EXPECT_EQ(t.canAddress, 3);
  EXPECT_EQ(t.canChannel, 0);
  // Without CHANNEL or TYPE, the channel is 0 and the type is 0x20.
  EXPECT_EQ(t.canType, 0x20);
  parse("CAN:DIZIDf CHANNEL2 TYPE=0x21", cs, t);
  // The digit after DIZID is hexadecimal and may be lower case: f is 15.
  EXPECT_EQ(t.canAddress, 15);
  EXPECT_EQ(t.canChannel, 2);
  EXPECT_EQ(t.canType, 0x21);
  parse("ARCHIVE:10.0.0.1:6000 20240101_120000", cs, t);
  EXPECT_EQ(t.address, "10.0.0.1");
  EXPECT_EQ(t.tcpPort, 6000);
  EXPECT_EQ(t.archiveStart, "20240101_120000");
  // With no ";" part the archive has no end time.
  EXPECT_EQ(t.archiveEnd, "") << "open end";
  parse("192.168.1.50", cs, t);
  EXPECT_EQ(t.tcpPort, 0) << "the device's default port";
  // Keywords may appear in any order, set their flags, and are removed from the port together with
  // the outer spaces.
  parse("  rec.bin WAIT_INTERVAL LOOP_FOR_EVER ", cs, t);
  EXPECT_TRUE(cs.loopForEver);
  EXPECT_TRUE(cs.waitInterval);
  EXPECT_EQ(cs.port, "rec.bin");
}

TEST(ConnectionString, UserIdNotesAndPrefixFlags) {
  TConnectionString cs;
  ASSERT_EQ(SplitConnectionString("USERID=7 COM3:9600", cs, nullptr), VQ_No_Err);
  ASSERT_EQ(cs.notes.size(), 1u);
  // The refused id is only recorded as a note; splitting still succeeds.
  EXPECT_EQ(cs.notes[0], ".SplitConnectionString: invalid UserID 7");
  ASSERT_EQ(SplitConnectionString("USERID= COM3:9600", cs, nullptr), VQ_No_Err);
  EXPECT_EQ(cs.notes.at(0), ".SplitConnectionString extract UserID failed");
  // The rest of the string is still split when the id cannot be read.
  EXPECT_EQ(cs.port, "COM3");
  ASSERT_EQ(SplitConnectionString("TRN:/RawTRV:/HOST:/box:1", cs, nullptr), VQ_No_Err);
  // The prefixes can be stacked, and each one sets its own flag.
  EXPECT_TRUE(cs.trn && cs.rawTrv && cs.host);
  // Each flag is cleared when its prefix is absent on the next split.
  ASSERT_EQ(SplitConnectionString("COM3:9600", cs, nullptr), VQ_No_Err);
  EXPECT_FALSE(cs.trn || cs.rawTrv || cs.host);
  // "HOST:/" only counts at the very start, exactly as written.
  ASSERT_EQ(SplitConnectionString("host:/box:1", cs, nullptr), VQ_No_Err);
  EXPECT_FALSE(cs.host);
}

TEST(ConnectionString, DriveLetterPathIsKeptWholeOnlyWhenTheFileExists) {
  TConnectionString cs;
  ASSERT_EQ(SplitConnectionString("C:\\data\\run.bin", cs, [](const std::string& f) { return f == "C:\\data\\run.bin"; }),
            VQ_No_Err);
  EXPECT_EQ(cs.port, "C:\\data\\run.bin");
  EXPECT_EQ(cs.baud, "");
  ASSERT_EQ(SplitConnectionString("C:\\data\\run.bin", cs, [](const std::string&) { return false; }), VQ_No_Err);
  // Without the file, the text is split at the first colon, so only the drive letter is left as
  // the port.
  EXPECT_EQ(cs.port, "C");
}

}  // namespace
}  // namespace vq
