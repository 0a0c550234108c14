/*
 * Turns report payloads into length-prefixed archive entries, converts archive times between days,
 * whole seconds and start-time text, and reads and writes archive records. A record is a 20-byte
 * little-endian header (start and end as raw double bits, then the data length) followed by the
 * data. The in-memory decoder and the file reader both check each header through
 * CheckRecordHeader, and both file paths open through OpenArchiveFile, so the two ways of reading
 * refuse the same damage. TArchiveFileReader keeps a cursor across calls: NextHeader moves offset_
 * past the whole record before any data is read, NextPiece uses up left_, and a stored failure_
 * makes every later call repeat the same error.
 */
#include "protocol/archive_record.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/file.hpp"
#include "platform/system_error.hpp"
#include "protocol/bytes.hpp"
#include "protocol/report_payload.hpp"

namespace vq {

namespace {

using wire_bytes::LoadBE16;
using wire_bytes::LoadBE32;
using wire_bytes::LoadLE32;
using wire_bytes::LoadLE64;

// Writes the low width bytes of value, most significant first, over bytes already present at at;
// the caller must have width bytes there. Example: 0x0102 with width 2 stores 0x01 then 0x02.
void StoreBE(std::string& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

// Least significant byte first, the order LoadLE32 and LoadLE64 read back.
void AppendLE(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i));
}

constexpr std::int64_t kSecondsPerDay = 86400;

// The one check of a record's header, shared by the decoder and the file reader: left
// counts the bytes from the header's start to the end of the file.
bool CheckRecordHeader(std::uint64_t offset, std::uint64_t left, const std::uint8_t* header, std::uint32_t& length,
                       std::string& error) {
  // Checked before the length is loaded, so the load at header + 16 stays within the given bytes
  // and left - 20 below cannot wrap.
  if (left < kArchiveRecordHeaderSize) {
    error = "Archive record at offset " + std::to_string(offset) + " is cut: " + std::to_string(left) +
            " of 20 header bytes";
    return false;
  }
  length = LoadLE32(header + 16);
  // Example: left 50 leaves 30 data bytes, so a length of 31 is refused.
  if (length > left - kArchiveRecordHeaderSize) {
    error = "Archive record at offset " + std::to_string(offset) + " announces " + std::to_string(length) +
            " data bytes, " + std::to_string(left - kArchiveRecordHeaderSize) + " follow";
    return false;
  }
  // The file-size check alone would let a large file announce up to 4 GiB for one record; this cap
  // bounds what one record makes a reader allocate.
  if (length > kMaxArchiveRecordDataSize) {
    error = "Archive record at offset " + std::to_string(offset) + " announces " + std::to_string(length) +
            " data bytes, more than a record holds";
    return false;
  }
  return true;
}

// The inverse of EncodeArchiveRecord's AppendLE of the bit pattern.
TDateTime LoadTime(const std::uint8_t* p) { return std::bit_cast<double>(LoadLE64(p)); }

// The one open of an archive file, for the reader and for the whole-file read: the refusal of
// links (also as the file's folder), FIFOs and devices is the open's own, so a name swapped
// between a look and the open cannot hand a client another file's bytes (nor its size, in
// the error about its first record), nor hold a thread in the open.
bool OpenArchiveFile(platform::File& file, const std::string& path, std::uint64_t& size, std::string& error) {
  if (!file.Open(path, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                 platform::FileShare::DenyWrite, platform::FileLinks::RefuseInFolder)) {
    error = platform::SystemErrorText(file.LastError());
    return false;
  }
  const std::int64_t bytes = file.Size();
  // A failed size query also closes the file, so the caller is not left with an open handle and no
  // size.
  if (bytes < 0) {
    error = platform::SystemErrorText(file.LastError());
    file.Close();
    return false;
  }
  size = static_cast<std::uint64_t>(bytes);
  return true;
}

// 1900 is not a leap year, 2000 is.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ParseArchiveStartTime checks the month before calling.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::string> ArchiveEntryFor(std::string_view payload) {
  std::string entry;
  if (MakeArchiveEntry(payload, entry) != TArchiveEntryVerdict::Archived) return std::nullopt;
  return entry;
}

bool IsWellFormedArchiveEntry(std::string_view entry) {
  return !entry.empty() && entry.size() == 1u + static_cast<std::uint8_t>(entry.front());
}

TArchiveEntryVerdict MakeArchiveEntry(std::string_view payload, std::string& entry) {
  entry.clear();
  if (payload.size() < 2) return TArchiveEntryVerdict::NotArchived;
  // A copy, so rewriting the time stamp leaves the caller's payload as it was.
  std::string stored(payload);
  std::uint16_t code = LoadBE16(wire_bytes::AsBytes(stored).data());
  if (code == kCodeTimeStamp100ms && stored.size() >= 6) {
    const std::uint32_t count = LoadBE32(wire_bytes::AsBytes(stored).data() + 2);
    // Example: a count of 1230 is stored under the seconds code as 123, while 1235 stays a 100 ms
    // stamp.
    if (count % 10 == 0) {
      StoreBE(stored, 0, kCodeTimeStampSeconds, 2);
      StoreBE(stored, 2, count / 10, 4);
      code = kCodeTimeStampSeconds;
    }
  }
  // Codes from 0xF000 up are messages whatever bit 15 says; below, bit 15 only flags lost data.
  if (code < 0xF000) code = MaskLostBit(code);
  const bool archived = code == kCodeTimeStampSeconds || code == kCodeCounterValues ||
                        code < kFirstMessageCode || code > kCodeHeartbeat;
  if (!archived) return TArchiveEntryVerdict::NotArchived;
  // The entry's first byte holds the length, so 255 is the longest payload it can announce.
  if (stored.size() > 255) return TArchiveEntryVerdict::TooLong;
  // Example: a 6-byte payload gives a 7-byte entry whose first byte is 6.
  entry = static_cast<char>(stored.size()) + stored;
  return TArchiveEntryVerdict::Archived;
}

std::vector<std::string> SplitArchiveEntries(std::string_view data) {
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = static_cast<std::uint8_t>(data[pos]);
    // pos < size, so size - pos - 1 cannot wrap. Example: a length byte of 5 followed by only 2
    // bytes stops here, keeping the entries before it.
    if (data.size() - pos - 1 < length) break;
    entries.emplace_back(data.substr(pos, length + 1));
    pos += length + 1;
  }
  return entries;
}

std::optional<TDateTime> ParseArchiveStartTime(std::string_view text) {
  // Every character but the '_' at index 8 must be a digit, so number() below only sees digits.
  if (text.size() != 15 || text[8] != '_') return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 8 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  auto number = [&](std::size_t at, std::size_t width) {
    int n = 0;
    for (std::size_t i = at; i < at + width; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  platform::LocalTime t;
  t.year = number(0, 4);
  t.month = number(4, 2);
  t.day = number(6, 2);
  t.hour = number(9, 2);
  t.minute = number(11, 2);
  t.second = number(13, 2);
  // Fields built from digits cannot be negative, so hour, minute and second need only upper
  // bounds; day 31 of a 30-day month is refused, as is day 29 of February outside leap years.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  return EncodeDateTime(t);
}

std::int64_t ArchiveSeconds(TDateTime utc) {
  if (!std::isfinite(utc) || std::fabs(utc) > 3e6) return 0;  // beyond year 9999: no archive time
  // Rounding to milliseconds first absorbs the double's error near a whole second before the
  // milliseconds are dropped.
  const auto ms = std::llround(utc * kSecondsPerDay * 1000.0);
  // Rounds down toward negative infinity: ms 1500 gives 1 and ms -1500 gives -2.
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

TDateTime ArchiveDateTime(std::int64_t seconds) { return static_cast<double>(seconds) / kSecondsPerDay; }

std::string FormatArchiveStartTime(TDateTime utc) {
  // Going through whole seconds first makes the text name the second the time lies in.
  return FormatFileStamp(DecodeDateTime(ArchiveDateTime(ArchiveSeconds(utc))));
}

std::string ArchiveFileNameFor(TDateTime utc) {
  return FormatArchiveStartTime(utc) + std::string(kArchiveFileExtension);
}

std::string EncodeArchiveRecord(const TArchiveRecord& record) {
  std::string out;
  // Data whose length does not fit the four length bytes yields an empty string, not a record.
  if (record.Data.size() > UINT32_MAX) return out;
  out.reserve(kArchiveRecordHeaderSize + record.Data.size());
  AppendLE(out, std::bit_cast<std::uint64_t>(record.Start), 8);
  AppendLE(out, std::bit_cast<std::uint64_t>(record.End), 8);
  AppendLE(out, record.Data.size(), 4);
  out += record.Data;
  return out;
}

bool DecodeArchiveRecords(std::string_view bytes, std::vector<TArchiveRecord>& out, std::string& error) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto* p = wire_bytes::AsBytes(bytes).data() + pos;
    std::uint32_t length = 0;
    // Left is what remains of bytes, so a record cut at the end stops here with out holding the
    // intact records before it.
    if (!CheckRecordHeader(pos, bytes.size() - pos, p, length, error)) return false;
    TArchiveRecord record;
    record.Start = LoadTime(p);
    record.End = LoadTime(p + 8);
    record.Data.assign(bytes.substr(pos + kArchiveRecordHeaderSize, length));
    out.push_back(std::move(record));
    pos += kArchiveRecordHeaderSize + length;
  }
  return true;
}

bool ReadArchiveFileBytes(const std::string& path, std::string& out, std::string& error) {
  platform::File file;
  std::uint64_t size = 0;
  if (!OpenArchiveFile(file, path, size, error)) return false;
  // Checked before out is sized, so an oversized file is refused without allocating for it.
  if (size > kMaxArchiveFileSize) {
    error = "File of " + std::to_string(size) + " bytes is larger than an archive file can be";
    return false;
  }
  out.assign(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const std::int64_t n = file.Read(out.data() + done, out.size() - done);
    if (n < 0) {
      error = platform::SystemErrorText(file.LastError());
      return false;
    }
    if (n == 0) break;  // shorter than its size said: it shrank while we read
    done += static_cast<std::size_t>(n);
  }
  // Trims to what was actually read when the file shrank.
  out.resize(done);
  return true;
}

bool LoadArchiveFile(const std::string& path, std::vector<TArchiveRecord>& out, std::string& error) {
  TArchiveFileReader reader;
  if (!reader.Open(path, error)) return false;
  TArchiveRecord record;
  // Counts header and data of the records collected, so a file that grew after opening still
  // cannot put more than kMaxArchiveFileSize into out.
  std::uint64_t held = 0;
  while (reader.Next(record, error)) {
    held += kArchiveRecordHeaderSize + record.Data.size();
    if (held > kMaxArchiveFileSize) {
      error = "File is larger than an archive file can be";
      return false;
    }
    out.push_back(std::move(record));
  }
  // Next returns false both at the end and on damage; only the end leaves error empty.
  return error.empty();
}

// --- streaming reader -------------------------------------------------------------------

bool TArchiveFileReader::Open(const std::string& path, std::string& error) {
  // Drops any earlier file's state, a stored failure included, so a reader can be reopened.
  Close();
  return OpenArchiveFile(file_, path, size_, error);
}

void TArchiveFileReader::Close() {
  file_.Close();
  size_ = offset_ = recordAt_ = 0;
  length_ = left_ = 0;
  failure_.clear();
}

// Keeps the reason so every later call repeats it; Left() then reports nothing outstanding.
bool TArchiveFileReader::Fail(std::string reason, std::string& error) {
  failure_ = std::move(reason);
  error = failure_;
  left_ = 0;
  return false;
}

// File::Read may return fewer bytes than asked, so this loops until size bytes are in, Read
// returns 0 at the end of the file, or a read fails.
std::int64_t TArchiveFileReader::ReadUpTo(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t n = file_.Read(bytes + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool TArchiveFileReader::NextHeader(TDateTime& start, TDateTime& end, std::string& header, std::string& error) {
  error.clear();
  if (!failure_.empty()) return Fail(failure_, error);
  // Never opened or closed: ends as at the end of the file, with error empty.
  if (!file_.IsOpen()) return false;
  // Once all of the previous record's data was read the position already equals offset_; otherwise
  // the unread data is skipped by seeking.
  if (left_ != 0 && !file_.Seek(static_cast<std::int64_t>(offset_)))
    return Fail(platform::SystemErrorText(file_.LastError()), error);
  left_ = 0;
  header.assign(kArchiveRecordHeaderSize, '\0');
  const std::int64_t got = ReadUpTo(header.data(), header.size());
  if (got < 0) return Fail(platform::SystemErrorText(file_.LastError()), error);
  // No bytes at all is the normal end; a partial header falls through to CheckRecordHeader, which
  // reports it as cut.
  if (got == 0) return false;
  // Lengths are checked against the size the file had when it was opened, so a damaged
  // length never makes us allocate more than the file can hold.
  const auto read = static_cast<std::uint64_t>(got);
  // Example: size_ 100, offset_ 90 and 20 bytes read give left 20, so only a length of 0 passes.
  const std::uint64_t left =
      read < kArchiveRecordHeaderSize ? read : std::max(read, size_ > offset_ ? size_ - offset_ : 0);
  const auto* bytes = wire_bytes::AsBytes(header).data();
  std::uint32_t length = 0;
  if (!CheckRecordHeader(offset_, left, bytes, length, error)) return Fail(error, error);
  start = LoadTime(bytes);
  end = LoadTime(bytes + 8);
  // offset_ moves past the data before it is read, so the next NextHeader finds the following
  // record whether or not the data was consumed.
  recordAt_ = offset_;
  offset_ += kArchiveRecordHeaderSize + length;
  length_ = left_ = length;
  return true;
}

bool TArchiveFileReader::NextPiece(std::string& piece, std::size_t most, std::string& error) {
  error.clear();
  piece.clear();
  if (!failure_.empty()) return Fail(failure_, error);
  if (left_ == 0) return true;
  // most 0 is raised to 1 and anything above left_ cut down to it: most 4096 with left_ 100 reads
  // 100.
  const auto want = static_cast<std::uint32_t>(std::clamp<std::size_t>(most, 1, left_));
  piece.resize(want);
  const std::int64_t got = ReadUpTo(piece.data(), want);
  if (got < 0) {
    piece.clear();
    return Fail(platform::SystemErrorText(file_.LastError()), error);
  }
  // Example: length_ 1000, left_ 400 and got 150 report 750 of 1000 data bytes.
  if (static_cast<std::uint64_t>(got) < want) {
    piece.clear();
    return Fail("Archive record at offset " + std::to_string(recordAt_) + " is cut: " +
                    std::to_string(length_ - left_ + static_cast<std::uint64_t>(got)) + " of " +
                    std::to_string(length_) + " data bytes",
                error);
  }
  left_ -= want;
  return true;
}

bool TArchiveFileReader::Next(TArchiveRecord& record, std::string& error) {
  std::string header;
  if (!NextHeader(record.Start, record.End, header, error)) return false;
  // Asks for all remaining data in one piece; for a record of length 0 NextPiece returns true with
  // empty data.
  return NextPiece(record.Data, left_, error);
}

}  // namespace vq
