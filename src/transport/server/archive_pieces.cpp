/*
 * Reads an archive hour file record by record. NextHeader reads the 20-byte header, checks the
 * announced data length against the bytes left in the file and against a record's limit, and moves
 * offset_ to the next header. NextPiece then hands out that data in pieces while left_ counts
 * down. The first failure is kept in failure_ and repeated by later calls until Open resets the
 * state.
 */
#include "transport/server/archive_pieces.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/system_error.hpp"

namespace vq {

namespace {

std::uint64_t LoadLE(const char* p, int bytes) {
  std::uint64_t v = 0;
  // Loads a little-endian value: byte i weighs 256 to the power i. Example: bytes 10 00 00 00
  // (hex) give 16.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[i]);
  return v;
}

}  // namespace

bool TArchivePieceReader::Open(const std::string& path, std::string& error) {
  file_.Close();
  // Resets all state, so a failure from an earlier file does not carry over.
  size_ = offset_ = 0;
  left_ = 0;
  failure_.clear();
  if (!file_.Open(path, platform::FileAccess::Read, platform::FileCreation::OpenExisting,
                  platform::FileShare::DenyWrite)) {
    error = platform::SystemErrorText(file_.LastError());
    return false;
  }
  const std::int64_t size = file_.Size();
  if (size < 0) {
    error = platform::SystemErrorText(file_.LastError());
    file_.Close();
    return false;
  }
  size_ = static_cast<std::uint64_t>(size);
  return true;
}

bool TArchivePieceReader::Fail(std::string reason, std::string& error) {
  failure_ = std::move(reason);
  error = failure_;
  left_ = 0;
  return false;
}

std::int64_t TArchivePieceReader::ReadUpTo(void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  // Keeps reading until size bytes arrive, the file ends (n is 0), or a read fails, which gives
  // -1.
  while (done < size) {
    const std::int64_t n = file_.Read(bytes + done, size - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

bool TArchivePieceReader::NextHeader(TDateTime& start, TDateTime& end, std::string& header, std::string& error) {
  error.clear();
  if (!failure_.empty()) return Fail(failure_, error);
  if (!file_.IsOpen()) return false;
  // A seek is needed only when data of the previous record is still unread. After a full read the
  // position already equals offset_.
  if (left_ != 0 && !file_.Seek(static_cast<std::int64_t>(offset_)))
    return Fail(platform::SystemErrorText(file_.LastError()), error);
  left_ = 0;
  header.assign(kArchiveRecordHeaderSize, '\0');
  const std::int64_t got = ReadUpTo(header.data(), header.size());
  if (got < 0) return Fail(platform::SystemErrorText(file_.LastError()), error);
  // No bytes at all is a clean end of file: false with error empty and no failure kept.
  if (got == 0) return false;
  // rest is clamped at 0 so the subtraction cannot wrap when offset_ passes the size taken at
  // Open.
  const std::uint64_t rest = size_ > offset_ ? size_ - offset_ : 0;
  if (static_cast<std::uint64_t>(got) < kArchiveRecordHeaderSize || rest < kArchiveRecordHeaderSize)
    return Fail("Archive record at offset " + std::to_string(offset_) + " is cut: " + std::to_string(got) +
                    " of 20 header bytes",
                error);
  const auto length = static_cast<std::uint32_t>(LoadLE(header.data() + 16, 4));
  // rest is at least 20 here, so the subtraction is safe. Example: a size of 100 at offset 0
  // allows at most 80 data bytes.
  if (length > rest - kArchiveRecordHeaderSize)
    return Fail("Archive record at offset " + std::to_string(offset_) + " announces " + std::to_string(length) +
                    " data bytes, " + std::to_string(rest - kArchiveRecordHeaderSize) + " follow",
                error);
  if (length > kMaxArchiveRecordDataSize)
    return Fail("Archive record at offset " + std::to_string(offset_) + " announces " + std::to_string(length) +
                    " data bytes, more than a record holds",
                error);
  // The start and end are doubles stored little-endian in bytes 0 to 7 and 8 to 15; bit_cast
  // rebuilds them without conversion.
  start = std::bit_cast<double>(LoadLE(header.data(), 8));
  end = std::bit_cast<double>(LoadLE(header.data() + 8, 8));
  // offset_ moves past the data now, so a later NextHeader can seek there even if the data is
  // skipped.
  offset_ += kArchiveRecordHeaderSize + length;
  left_ = length;
  return true;
}

bool TArchivePieceReader::NextPiece(std::string& piece, std::size_t most, std::string& error) {
  error.clear();
  piece.clear();
  if (!failure_.empty()) return Fail(failure_, error);
  if (left_ == 0) return true;
  // want is at most left_, so it fits the uint32.
  const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::size_t>(most, left_));
  piece.resize(want);
  const std::int64_t got = ReadUpTo(piece.data(), want);
  if (got < 0) return Fail(platform::SystemErrorText(file_.LastError()), error);
  // A short read is a failure. The message counts the bytes still missing from the record.
  if (static_cast<std::uint64_t>(got) < want) {
    piece.clear();
    return Fail("Archive record before offset " + std::to_string(offset_) + " is cut: " + std::to_string(left_ - got) +
                    " data bytes missing",
                error);
  }
  left_ -= want;
  return true;
}

}  // namespace vq
