// Reads arbitrary bytes as an archive file in pieces, as the data server sends an hour file:
// every record comes out as the whole-record decoder reads it, header and data in order,
// whatever the piece size, and a damaged file ends where the decoder's verdict says.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/archive_record.hpp"

using namespace vq;

namespace {
// One file per fuzzing process, so parallel jobs do not share it.
const std::string& ScratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_pieces_" + std::to_string(std::random_device{}()) + ".dat"))
          .string();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size, the rest is the file.
  const std::size_t pieceSize = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<TArchiveRecord> records;
  std::string error;
  const bool complete = DecodeArchiveRecords(bytes, records, error);

  std::ofstream(ScratchFile(), std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  TArchiveFileReader reader;
  std::string readError;
  FUZZ_CHECK(reader.Open(ScratchFile(), readError));
  TDateTime start = 0, end = 0;
  std::string header, piece;
  std::size_t read = 0;
  while (reader.NextHeader(start, end, header, readError)) {
    FUZZ_CHECK(read < records.size());
    // Every other record is skipped unread: the next header must be found all the same.
    if (read % 2 == 1) {
      ++read;
      continue;
    }
    std::string whole = header;
    while (reader.Left() > 0) {
      FUZZ_CHECK(reader.NextPiece(piece, pieceSize, readError));
      FUZZ_CHECK(!piece.empty() && piece.size() <= pieceSize);
      whole += piece;
    }
    FUZZ_CHECK(whole == EncodeArchiveRecord(records[read]));
    ++read;
  }
  FUZZ_CHECK(read == records.size() && readError.empty() == complete);
  return 0;
}
