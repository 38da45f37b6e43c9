// Files by name and open files on POSIX (Linux): one class for both parts,
// as they share OUT (the file the kernel reached for OUT's name, and the
// directory found to hold it) and the replacement made last. Its code is
// in three files: files.cpp (opening files, reading and writing them, room
// for their bytes), place.cpp (OUT, opened once) and replace.cpp (a new
// file that takes the place of OUT in one step).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/open_files.h"
#include "platform/os_types.h"

namespace inset::posix {

inline OsError LastError() { return static_cast<OsError>(errno); }

// The magic link by which /proc names this process's descriptor `fd`: a
// way to the file itself, not to any name of it. (place.cpp)
std::string OwnLink(int fd);
// The kernel's path of what a descriptor holds, from /proc: empty where
// it tells none (no /proc, a path too long to tell, a pipe). (place.cpp)
std::string KernelPath(int fd);
// A name cut at its last slash: the directory ("." where it has none) and
// the last name (empty where it ends in a slash). (place.cpp)
struct SplitName {
  explicit SplitName(const std::string& name);
  std::string directory;
  std::string base;
};

class PosixFiles final : public FileSystem, public OpenFiles {
 public:
  // files.cpp
  std::int64_t SizeOfNamed(const std::string& name) override;
  FileHandle OpenForReading(const std::string& name, OsError* error) override;
  FileHandle CreateForWriting(const std::string& name, const FileState& input, bool* created,
                              OsError* error) override;
  FileHandle OpenToReplace(const std::string& name, const FileState& input, bool* created,
                           OsError* error) override;
  FileHandle OpenToWrite(FileHandle held, OsError* error) override;
  void RemoveCreated(FileHandle file, const std::string& name) override;
  bool RoomBeforeCreate(const std::string& name, std::uint64_t size) override;
  FileHandle OpenTemporary() override;
  FileHandle OpenTemporaryBeside(const std::string& name) override;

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

  // replace.cpp
  FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle from,
                               bool* adopted, OsError* error) override;
  bool OthersMayWrite(FileHandle file) override;
  OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) override;
  void DropReplacement(FileHandle replacement) override;
  bool PutInPlaceNeedsItClosed() override;

 private:
  // files.cpp
  FileHandle LockForWriting(int fd, const FileState& input, bool created, OsError* error);

  // OUT (place.cpp).

  // OUT's name is resolved by the kernel (OpenOut): its directory, held,
  // then its last name in it, opened as the create opens it, so that the
  // kernel follows the links and applies the protections of shared
  // directories and security modules as to any create. Where a link led
  // elsewhere, the directory that holds the file it reached is found from
  // the kernel's own path of the descriptor, and held once the name in it
  // is confirmed to be that file: every later step (the new file, its link and its
  // exchange, taking a made file back) goes through that descriptor, so a
  // directory that another user swaps or moves meanwhile sends nothing
  // elsewhere. Nothing is held where it cannot be confirmed; OUT is then
  // written over through its own descriptor.
  struct Out {
    int directory = -1;          // O_PATH
    std::string base;            // OUT's last name in `directory`
    std::string directory_path;  // the kernel's way to it, to tell that it moved
    bool made = false;           // the create made the file, empty, just now
    bool free = false;           // nothing at the name: a new OUT, made later
  };
  int OpenOut(const std::string& name, bool* made);
  void FindDirectory(int fd);
  void ForgetOut();
  bool PlaceStillHeld() const;
  bool StillAtItsName(const struct stat& out) const;
  bool AtName(const char* name, const struct stat& file) const;

  Out out_;

  // replace.cpp
  // The replacement made last: OUT's descriptor where it takes the place
  // of one (-1 for a new OUT), the replacement's hidden name where it has
  // one, and whether it is the text's own file.
  struct Replacement {
    int current = -1;
    std::string hidden;
    bool adopted = false;
  };
  Replacement replacement_;
  OsError PutNewInPlace(int fd, const std::string& hidden, bool* write_failed);
};

}  // namespace inset::posix
