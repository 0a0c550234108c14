// Files with share modes: the library's logs and recordings exclude other writers
// so that two library instances never interleave lines in one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vq::platform {

enum class FileAccess : std::uint8_t { Read, Write, ReadWrite };
// CreateNew fails when the name exists (a link included), so the file made is the caller's own.
enum class FileCreation : std::uint8_t { OpenExisting, OpenOrCreate, CreateAlways, CreateNew };
enum class FileShare : std::uint8_t { DenyNone, DenyWrite };
// Refuse: the name itself must be a plain file. A link (a dangling one too), a folder, a FIFO
// or a device there fails with syserr::kNotPlainFile, so a name planted in a folder we
// write cannot lead our reads or writes to another file, nor stall them. The refusal is
// part of the open itself: no look before it that a swap of the name could outrun.
// RefuseInFolder: that, and the folder the name lies in (its last folder, not those above
// it) must be a folder under that very name, not a link to one; it is opened without
// following a link too and held while the file is opened, so a folder swapped for a link
// cannot lead there either.
enum class FileLinks : std::uint8_t { Follow, Refuse, RefuseInFolder };

class File {
 public:
  File();
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Returns false and keeps the mapped system error number in LastError() on failure.
  bool Open(const std::string& name, FileAccess access, FileCreation creation, FileShare share,
            FileLinks links = FileLinks::Follow);
  void Close();
  bool IsOpen() const;

  // Writes all bytes; false on any failure.
  bool Write(const void* data, std::size_t size);
  // Reads up to size bytes; returns the count read, -1 on failure.
  std::int64_t Read(void* data, std::size_t size);
  bool Seek(std::int64_t position);
  std::int64_t Position() const;
  std::int64_t Size() const;
  // Cuts the file at the current position.
  bool Truncate();
  bool Flush();
  int LastError() const { return lastError_; }

 private:
  int fd_ = -1;
  void* handle_ = nullptr;  // used by platforms whose handles are pointers
  int lastError_ = 0;
};

bool FileExists(const std::string& name);
// A plain file under this very name: a link to one does not count; with RefuseInFolder, nor
// a file whose folder is a link.
bool PlainFileExists(const std::string& name, FileLinks links = FileLinks::Refuse);
// A folder under this very name: a link to one does not count.
bool PlainFolderExists(const std::string& name);
// RefuseInFolder: nothing is deleted when the name's folder is a link (the link named
// itself is deleted, never what it leads to, whatever links says).
bool DeleteFileAt(const std::string& name, FileLinks links = FileLinks::Follow);

}  // namespace vq::platform
