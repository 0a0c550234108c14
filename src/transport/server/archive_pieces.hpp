// Reads an hour file of the archive for a client: each record's header, then its data in
// pieces of a bounded size, so that a record of many megabytes is passed on without being
// held whole (nor encoded again) for every client that asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/datetime.hpp"
#include "platform/file.hpp"
#include "protocol/archive_record.hpp"

namespace vq {

class TArchivePieceReader {
 public:
  // False with the system's text when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);
  // The next record's header, its 20 bytes as they go on the wire in `header`. Data of the
  // record before that was not read is skipped. False at the end of the file with error
  // empty, or at a damaged record or a failed read with the reason in error; every later
  // call answers the same. Lengths are checked against the file's size at opening and
  // against what a record may hold, as for every other reader of these files.
  bool NextHeader(TDateTime& start, TDateTime& end, std::string& header, std::string& error);
  // Up to `most` bytes of the current record's data into piece (empty once it is all read).
  bool NextPiece(std::string& piece, std::size_t most, std::string& error);
  // Data bytes of the current record not read yet.
  std::uint32_t Left() const { return left_; }

 private:
  bool Fail(std::string reason, std::string& error);
  std::int64_t ReadUpTo(void* data, std::size_t size);

  platform::File file_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;  // where the next header starts
  std::uint32_t left_ = 0;
  std::string failure_;
};

}  // namespace vq
