/*
 * Checks the archive format: which report payloads become archive entries (one length byte, then
 * the bytes), how record data splits back into entries, the exact start-time text used for file
 * names, and records made of two little-endian doubles, a 32-bit little-endian data length and the
 * data. Records are decoded from memory, loaded from whole files, or streamed by
 * TArchiveFileReader, whose record-wise and piece-wise reads must match the decoder in records and
 * in error text. Temporary files go under VQ_TEST_TMP when it is set, else under the system temp
 * folder.
 */
#include "protocol/archive_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "unit/protocol/test_bytes.hpp"

namespace vq {
namespace {

using test::Hex;

// The archive functions take std::string, so hex test bytes are turned into one char per byte.
std::string Str(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ArchiveEntry, WhatIsArchivedAndHow) {
  struct Case {
    const char* name;
    const char* payload;
    const char* entry;  // nullptr: not archived
  };
  // Each entry is a length byte counting the bytes after it, then the payload: "0123 0102" gives
  // "04 0123 0102". For 7016, 0x3034 is 12340 and becomes 0x4D2 = 1234 under code 7015, while
  // 0x3039 = 12345, not a multiple of ten, is not archived.
  const Case cases[] = {
      {"7016 on a whole second becomes 7015", "7016 00003034 AB", "07 7015 000004D2 AB"},
      {"7016 between seconds", "7016 00003039", nullptr},
      {"7016 without its count", "7016 0030", nullptr},
      {"7015 time stamp", "7015 00000001", "06 7015 00000001"},
      {"measurement", "0123 0102", "04 0123 0102"},
      {"measurement with lost-data bit, stored unchanged", "8123 0102", "04 8123 0102"},
      {"counter values", "7900 01", "03 7900 01"},
      {"counter values with bit 15", "F900 01", "03 F900 01"},
      {"version message", "7001 41", nullptr},
      {"heartbeat 7EFF", "7EFF", nullptr},
      {"error message", "7F21 00", "03 7F21 00"},
      {"code from F000 keeps bit 15", "F015 00", "03 F015 00"},
      {"code only", "0001", "02 0001"},
      {"one byte", "01", nullptr},
      {"nothing", "", nullptr},
  };
  for (const auto& c : cases) {
    const auto entry = ArchiveEntryFor(Str(Hex(c.payload)));
    if (c.entry == nullptr) {
      EXPECT_FALSE(entry.has_value()) << c.name;
    } else {
      ASSERT_TRUE(entry.has_value()) << c.name;
      EXPECT_EQ(*entry, Str(Hex(c.entry))) << c.name;
    }
  }
  // A length byte holds up to 255: a longer payload is left out instead of cutting the
  // entries that follow it out of step.
  const std::string longest = Str(Hex("0001")) + std::string(253, 'x');
  ASSERT_TRUE(ArchiveEntryFor(longest).has_value());
  EXPECT_EQ(static_cast<unsigned char>(ArchiveEntryFor(longest)->front()), 255u);
  EXPECT_FALSE(ArchiveEntryFor(longest + "y").has_value());
  // The caller is told which of the two it was, so that it can log the lost report.
  std::string entry;
  // Code 7001 is refused before its length is looked at, so a 302-byte version message is
  // NotArchived, not TooLong.
  EXPECT_EQ(MakeArchiveEntry(longest + "y", entry), TArchiveEntryVerdict::TooLong);
  EXPECT_EQ(MakeArchiveEntry(Str(Hex("7001")) + std::string(300, 'x'), entry), TArchiveEntryVerdict::NotArchived);
  EXPECT_EQ(MakeArchiveEntry(longest, entry), TArchiveEntryVerdict::Archived);
  // The length byte must account for every byte after it, no more and no fewer; an empty string
  // has no length byte at all.
  EXPECT_TRUE(IsWellFormedArchiveEntry(entry));
  EXPECT_FALSE(IsWellFormedArchiveEntry(entry + "z"));
  EXPECT_FALSE(IsWellFormedArchiveEntry(""));
}

TEST(ArchiveEntry, SplitsRecordDataBackIntoEntries) {
  // Each entry is its length byte plus that many bytes; a zero-length entry "00" is kept as an
  // entry of its own.
  EXPECT_EQ(SplitArchiveEntries(Str(Hex("02 0001 03 7900 01 00"))),
            (std::vector<std::string>{Str(Hex("02 0001")), Str(Hex("03 7900 01")), Str(Hex("00"))}));
  // An entry whose length runs past the end is dropped, and the entries before it are still
  // returned.
  EXPECT_EQ(SplitArchiveEntries(Str(Hex("02 0001 05 7900"))), std::vector<std::string>{Str(Hex("02 0001"))});
  EXPECT_TRUE(SplitArchiveEntries("").empty());
}

TEST(ArchiveStartTime, ParsesOnlyRealTimesInTheExactForm) {
  const std::optional<TDateTime> noon = EncodeDateTime({2024, 1, 31, 12, 0, 0, 0});
  struct Case {
    const char* text;
    bool valid;
  };
  // Only exactly YYYYMMDD_HHMMSS is accepted, with real calendar days (2024-02-29 yes; 2023-02-29,
  // Feb 31, Apr 31 and day 0 no), a year above 0, an hour below 24, minutes and seconds below 60,
  // digits only and one underscore.
  const Case cases[] = {
      {"20240131_120000", true},  {"20240229_235959", true},  {"2024-01-31_1200", false},
      {"20240131 120000", false}, {"20240131_12000", false},  {"20240131_1200000", false},
      {"2024013_1120000", false}, {"20241301_120000", false}, {"20230229_120000", false},
      {"20240131_240000", false}, {"20240131_126000", false}, {"00000131_120000", false},
      {"2024013a_120000", false}, {"20240231_120000", false}, {"20240131_120060", false},
      {"20240431_120000", false}, {"20240100_120000", false}, {"", false},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseArchiveStartTime(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      // Every accepted text formats back to itself.
      EXPECT_EQ(FormatArchiveStartTime(*parsed), c.text);
    }
  }
  EXPECT_EQ(ParseArchiveStartTime("20240131_120000"), noon);
  // Milliseconds are dropped, not rounded into the next second.
  EXPECT_EQ(ArchiveFileNameFor(EncodeDateTime({2024, 1, 31, 12, 5, 59, 999})), "20240131_120559.dat");
  // A whole-second count survives the round trip through TDateTime unchanged.
  EXPECT_EQ(ArchiveSeconds(ArchiveDateTime(3915856570)), 3915856570);
}

TEST(ArchiveRecordFormat, EncodesAndDecodesRecords) {
  const TArchiveRecord first{1.0, 2.0, Str(Hex("03 7015 00"))};
  // 1.0 and 2.0 as little-endian IEEE doubles, then the data length 4 as a little-endian 32-bit
  // word, then the data: a 20-byte header for each record.
  const std::string golden = Str(Hex("0000000000 00F03F  0000000000000040  04000000  03 7015 00"));
  EXPECT_EQ(EncodeArchiveRecord(first), golden);

  // Fractional times must come back bit-exact, and empty data is allowed.
  const TArchiveRecord second{45322.5, 45322.50069444444, ""};
  const std::string bytes = golden + EncodeArchiveRecord(second);
  std::vector<TArchiveRecord> records;
  std::string error;
  ASSERT_TRUE(DecodeArchiveRecords(bytes, records, error)) << error;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Start, 1.0);
  EXPECT_EQ(records[0].End, 2.0);
  EXPECT_EQ(records[0].Data, first.Data);
  EXPECT_EQ(records[1].End, second.End);
  EXPECT_TRUE(records[1].Data.empty());
}

TEST(ArchiveRecordFormat, DamagedBytesGiveAnErrorAndTheIntactRecords) {
  // 20 header bytes plus 3 data bytes: 23 bytes.
  const std::string good = EncodeArchiveRecord({1.0, 2.0, "abc"});
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t intact;
  };
  // 19 of 20 header bytes after one good record keep that record; 22 of 23 bytes keep none; a
  // length of 0xFFFFFFFF, or of 2 with one data byte left, fails at that record.
  const Case cases[] = {
      {"cut header", good + good.substr(0, 19), 1},
      {"cut data", good.substr(0, good.size() - 1), 0},
      {"length far beyond the end", Str(Hex("0000000000000000 0000000000000000 FFFFFFFF 00")), 0},
      {"length one beyond the end", good + Str(Hex("0000000000000000 0000000000000000 02000000 00")), 1},
  };
  for (const auto& c : cases) {
    std::vector<TArchiveRecord> records;
    std::string error;
    EXPECT_FALSE(DecodeArchiveRecords(c.bytes, records, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(records.size(), c.intact) << c.name;
  }
}

// Uses VQ_TEST_TMP when it is set and not empty, else the system temp folder, and creates the
// archive_record subfolder on every call.
std::filesystem::path TestDir() {
  const char* tmp = std::getenv("VQ_TEST_TMP");
  const auto dir = (tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : std::filesystem::temp_directory_path()) /
                   "archive_record";
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(ArchiveRecordFormat, LoadsWholeFiles) {
  const auto dir = TestDir();
  const std::string path = (dir / "20240131_120000.dat").string();
  // The temporary stream closes at the end of the statement, so both records are on disk before
  // the load.
  std::ofstream(path, std::ios::binary) << EncodeArchiveRecord({1.0, 2.0, "ab"}) << EncodeArchiveRecord({3.0, 4.0, ""});
  std::vector<TArchiveRecord> records;
  std::string error;
  EXPECT_TRUE(LoadArchiveFile(path, records, error)) << error;
  EXPECT_EQ(records.size(), 2u);
  records.clear();
  // A missing file fails with a message and adds no records.
  EXPECT_FALSE(LoadArchiveFile((dir / "missing.dat").string(), records, error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(records.empty());
}

// The reader streams a file record by record and stops at damage with the same verdict as
// the decoder, without allocating for a length the file cannot hold.
TEST(ArchiveFileReader, ReadsRecordByRecordAndStopsAtDamage) {
  const std::string first = EncodeArchiveRecord({1.0, 2.0, "abc"});
  const std::string second = EncodeArchiveRecord({3.0, 4.0, ""});
  std::string huge = EncodeArchiveRecord({5.0, 6.0, ""});
  // Bytes 16..19 hold the little-endian data length; setting three of them makes it far larger
  // than the file.
  huge[16] = huge[17] = huge[18] = '\xFF';  // announces 4 GiB - 1 in a file of 20 bytes
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t intact;
    bool damaged;
  };
  // intact counts the records read before the stop; damaged says whether an error text is
  // expected. An empty file ends without an error.
  const Case cases[] = {
      {"empty file", "", 0, false},
      {"two records", first + second, 2, false},
      {"cut header", first + second.substr(0, 7), 1, true},
      {"cut data", first + first.substr(0, first.size() - 1), 1, true},
      {"length beyond the file", first + huge, 1, true},
  };
  const std::string path = (TestDir() / "reader.dat").string();
  for (const auto& c : cases) {
    // trunc rewrites the one file for each case; the temporary stream is closed before Open.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    TArchiveFileReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(path, error)) << c.name << ": " << error;
    std::vector<TArchiveRecord> read;
    TArchiveRecord record;
    while (reader.Next(record, error)) read.push_back(record);
    EXPECT_EQ(read.size(), c.intact) << c.name;
    EXPECT_EQ(!error.empty(), c.damaged) << c.name << ": " << error;
    // Once stopped, it stays stopped with the same answer.
    std::string again;
    EXPECT_FALSE(reader.Next(record, again)) << c.name;
    EXPECT_EQ(again, error) << c.name;

    // Read in pieces, header by header, the file gives the same records and stops at the
    // same damage with the same words.
    ASSERT_TRUE(reader.Open(path, error)) << c.name << ": " << error;
    // Opening the same reader again starts from the beginning of the file.
    TDateTime start = 0, end = 0;
    std::string header, piece, pieceError;
    std::size_t pieced = 0;
    // NextHeader gives the times and the raw header bytes; pieces of at most 2 bytes follow while
    // Left() is above 0, and header plus pieces must rebuild the encoded record byte for byte.
    while (reader.NextHeader(start, end, header, pieceError)) {
      std::string whole = header;
      while (reader.Left() > 0 && reader.NextPiece(piece, 2, pieceError)) whole += piece;
      // A failed piece ends the pass without counting that record, just as Next returns no damaged
      // record.
      if (!pieceError.empty()) break;
      ASSERT_LT(pieced, read.size()) << c.name;
      EXPECT_EQ(whole, EncodeArchiveRecord(read[pieced])) << c.name;
      ++pieced;
    }
    EXPECT_EQ(pieced, read.size()) << c.name;
    // The piece-wise pass stops with the same error text as Next.
    EXPECT_EQ(pieceError, error) << c.name;

    std::vector<TArchiveRecord> decoded;
    std::string decodeError;
    // The in-memory decoder returns true exactly when the file is undamaged, and it yields the
    // same records.
    EXPECT_EQ(DecodeArchiveRecords(c.bytes, decoded, decodeError), !c.damaged) << c.name;
    ASSERT_EQ(decoded.size(), read.size()) << c.name;
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].Start, decoded[i].Start) << c.name;
      EXPECT_EQ(read[i].Data, decoded[i].Data) << c.name;
    }
  }
  TArchiveFileReader reader;
  std::string error;
  // Open reports a missing file itself, before any Next call.
  EXPECT_FALSE(reader.Open((TestDir() / "missing.dat").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vq
