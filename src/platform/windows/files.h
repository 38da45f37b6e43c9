// Files by name and open files, one object: where a file was made by name
// is asked again by its handle, the replacement's directory (made in
// replace.cpp) by Reserve and the temporary files' directory by Allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/open_files.h"
#include "platform/windows/win32.h"

namespace inset {

class Win32Files final : public FileSystem, public OpenFiles {
 public:
  // FileSystem (files.cpp)
  std::int64_t SizeOfNamed(const std::string& name) override;
  FileHandle OpenForReading(const std::string& name, OsError* error) override;
  FileHandle CreateForWriting(const std::string& name, const FileState& input, bool* created,
                              OsError* error) override;
  FileHandle OpenToWrite(FileHandle held, OsError* error) override;
  FileHandle OpenToReplace(const std::string& name, const FileState& input, bool* created,
                           OsError* error) override;
  void RemoveCreated(FileHandle file, const std::string& name) override;
  bool RoomBeforeCreate(const std::string& name, std::uint64_t size) override;
  FileHandle OpenTemporary() override;
  FileHandle OpenTemporaryBeside(const std::string& name) override;

  // FileSystem: the replacement (replace.cpp)
  FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle from,
                               bool* adopted, OsError* error) override;
  bool OthersMayWrite(FileHandle file) override;
  OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) override;
  void DropReplacement(FileHandle replacement) override;
  bool PutInPlaceNeedsItClosed() override;

  // OpenFiles (files.cpp)
  FileState StateOf(FileHandle file) override;
  std::int64_t Size(FileHandle file, OsError* error) override;
  std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError* error) override;
  std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                     OsError* error) override;
  std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count, std::uint64_t offset,
                      OsError* error) override;
  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override;
  std::size_t MaxRequest() override;
  OsError Close(FileHandle file) override;
  OsError Truncate(FileHandle file, std::uint64_t size) override;
  Room Reserve(FileHandle file, std::uint64_t size) override;
  Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  std::uint64_t MemoryToWrite(FileHandle file, std::uint64_t size) override;
  bool RewriteNeedsNewBlocks(FileHandle file) override;
  void StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  void PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) override;

 private:
  // The replacement under way: what it takes the place of.
  struct Replacement {
    std::wstring target;     // its last name, in `held`
    std::wstring directory;  // the target's, ending in a separator
    HANDLE held = nullptr;   // that directory, held open
    bool over = false;       // an existing file, not a free name
    HANDLE file = nullptr;
  };
  Replacement replacement_;
  // Where OpenTemporary makes its files, for Allocate to ask its room.
  std::wstring temporary_directory_;
};

}  // namespace inset
