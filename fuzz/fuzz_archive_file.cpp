// Reads arbitrary bytes as an archive file and as a start-time text: decoding never reads
// past the bytes, every intact record encodes back to its bytes, the streaming file reader
// gives the decoder's records and verdict, and a valid start time formats back to its text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/archive_record.hpp"
#include "fuzz_check.hpp"

using namespace vq;

namespace {
// One file per fuzzing process, so parallel jobs do not share it.
const std::string& ScratchFile() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("fuzz_archive_" + std::to_string(std::random_device{}()) + ".dat"))
          .string();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::vector<TArchiveRecord> records;
  std::string error;
  const bool complete = DecodeArchiveRecords(bytes, records, error);
  FUZZ_CHECK(complete == error.empty());
  std::string again;
  for (const auto& record : records) {
    again += EncodeArchiveRecord(record);
    std::size_t entryBytes = 0;
    for (const auto& entry : SplitArchiveEntries(record.Data)) {
      FUZZ_CHECK(!entry.empty() && static_cast<std::uint8_t>(entry[0]) + 1u == entry.size());
      entryBytes += entry.size();
    }
    FUZZ_CHECK(entryBytes <= record.Data.size());
  }
  FUZZ_CHECK(bytes.substr(0, again.size()) == again);
  FUZZ_CHECK(complete == (again.size() == bytes.size()));

  std::ofstream(ScratchFile(), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
  TArchiveFileReader reader;
  std::string readError;
  FUZZ_CHECK(reader.Open(ScratchFile(), readError));
  TArchiveRecord record;
  std::size_t read = 0;
  while (reader.Next(record, readError)) {
    FUZZ_CHECK(read < records.size() && record.Data == records[read].Data);
    ++read;
  }
  FUZZ_CHECK(read == records.size() && readError.empty() == complete);

  const auto start = ParseArchiveStartTime(bytes);
  if (start) FUZZ_CHECK(FormatArchiveStartTime(*start) == bytes);

  if (const auto entry = ArchiveEntryFor(bytes)) {
    FUZZ_CHECK(entry->size() == size + 1 && static_cast<std::uint8_t>((*entry)[0]) == size);
    FUZZ_CHECK(entry->substr(3) == bytes.substr(2) || entry->substr(7) == bytes.substr(6));
  }
  return 0;
}
