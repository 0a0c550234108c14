// The archive's byte formats: which report payloads become archive entries, the record
// of a minute (start, end, concatenated entries) as files hold it and the data connection
// sends it, and the "YYYYMMDD_HHmmss" start-time text that names files and requests.
//
// All times are UTC days since 1899-12-30 (TDateTime) and are taken to whole seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/datetime.hpp"
#include "platform/file.hpp"

namespace vq {

// start (8) + end (8) + data length (4).
inline constexpr std::size_t kArchiveRecordHeaderSize = 20;
inline constexpr std::string_view kArchiveFileExtension = ".dat";
// No archive file of the library comes near this; a larger one is refused rather than read
// whole into memory.
inline constexpr std::uint64_t kMaxArchiveFileSize = std::uint64_t{1} << 30;
// The data of one record (a minute) is bounded by what the store holds in memory for it;
// a record announcing more is taken for damage, so no reader allocates for a wild length.
inline constexpr std::uint32_t kMaxArchiveRecordDataSize = 64u << 20;

struct TArchiveRecord {
  TDateTime Start = 0;
  TDateTime End = 0;
  std::string Data;  // entries: length byte + payload, repeated; one char per byte
};

// The archive entry of a report payload (length byte + payload), or nullopt when the report
// is not archived. A 7016 time stamp on a whole second is stored as the 7015 it equals.
// Payloads over 255 bytes are not archived: their length byte could not say their length,
// and every later entry of the minute would be read from the wrong place.
std::optional<std::string> ArchiveEntryFor(std::string_view payload);
// The same, telling a payload that would be archived but is too long for its length byte
// from one that is not archived at all, so that the caller can log the loss.
enum class TArchiveEntryVerdict : std::uint8_t { Archived, NotArchived, TooLong };
TArchiveEntryVerdict MakeArchiveEntry(std::string_view payload, std::string& entry);
// One entry exactly: a length byte and that many bytes.
bool IsWellFormedArchiveEntry(std::string_view entry);

// The entries of a record's data; a cut last entry is dropped.
std::vector<std::string> SplitArchiveEntries(std::string_view data);

// Exactly 8 digits, "_", 6 digits, naming a real date and time; nullopt otherwise.
std::optional<TDateTime> ParseArchiveStartTime(std::string_view text);
std::string FormatArchiveStartTime(TDateTime utc);
// Start-time text + ".dat".
std::string ArchiveFileNameFor(TDateTime utc);

// Whole seconds since 1899-12-30 (milliseconds dropped), and back. Minute and hour
// arithmetic runs on these, so no boundary is missed by a rounding of the double.
std::int64_t ArchiveSeconds(TDateTime utc);
TDateTime ArchiveDateTime(std::int64_t seconds);

std::string EncodeArchiveRecord(const TArchiveRecord& record);
// Decodes consecutive records. False with a message at the first record that is cut or
// announces more data than follows; out then holds the intact records before it.
bool DecodeArchiveRecords(std::string_view bytes, std::vector<TArchiveRecord>& out, std::string& error);
// Reads a whole .dat file (other readers allowed, writers denied while it is read) and
// decodes it. False with the system's or the decoder's text; out then holds the intact
// records before the damage. Prefer TArchiveFileReader where the records are passed on.
bool LoadArchiveFile(const std::string& path, std::vector<TArchiveRecord>& out, std::string& error);

// Reads a .dat file one record at a time (other readers allowed, writers denied while it is
// open), so an hour file of any size is passed on without being held in memory: whole
// records with Next, or each record's header and then its data in pieces of a bounded size
// with NextHeader and NextPiece, so a record of many megabytes is passed on without being
// held whole either. The checks are those of DecodeArchiveRecords, and no more is allocated
// than one record (or piece) whose length fits both the file and kMaxArchiveRecordDataSize.
//
// Only a plain file under this very name, in a folder under its own name, is read: a link
// under either name (or put there between a look and the open), a FIFO or a device is
// refused by the open itself, which never waits.
class TArchiveFileReader {
 public:
  // False with the system's text when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);
  // The next record. False at the end of the file with error empty, or at a damaged record
  // or a failed read with the reason in error; every later call answers the same (also
  // NextHeader and NextPiece).
  bool Next(TArchiveRecord& record, std::string& error);
  // The next record's header, its 20 bytes as they are in the file in `header`. Data of the
  // record before that was not read is skipped. Ends and fails as Next.
  bool NextHeader(TDateTime& start, TDateTime& end, std::string& header, std::string& error);
  // Up to `most` (at least one) bytes of the current record's data into piece; empty once
  // all of it is read.
  bool NextPiece(std::string& piece, std::size_t most, std::string& error);
  // Data bytes of the current record not read yet.
  std::uint32_t Left() const { return left_; }
  void Close();

 private:
  bool Fail(std::string reason, std::string& error);
  // Reads size bytes or up to the end of the file; the count read, or -1 on a failure.
  std::int64_t ReadUpTo(void* data, std::size_t size);

  platform::File file_;
  std::uint64_t size_ = 0;      // at the time of opening: lengths are checked against it
  std::uint64_t offset_ = 0;    // where the next header starts
  std::uint64_t recordAt_ = 0;  // where the current record's header starts
  std::uint32_t length_ = 0;    // the current record's data length
  std::uint32_t left_ = 0;      // of which not read yet
  std::string failure_;         // set once a record was damaged or a read failed
};
// The file's bytes, for joining minute files into an hour file; opened as the reader opens.
bool ReadArchiveFileBytes(const std::string& path, std::string& out, std::string& error);

}  // namespace vq
