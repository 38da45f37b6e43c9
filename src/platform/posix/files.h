// Files by name and open files on POSIX (Linux): one class for both parts,
// as they share where OUT stands (its directory, held from the first look
// of its name) and the replacement made last. Its code is in three files:
// files.cpp (opening files, reading and writing them, room for their
// bytes), place.cpp (where OUT stands) and replace.cpp (a new file that
// takes the place of OUT in one step).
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

class PosixFiles final : public FileSystem, public OpenFiles {
 public:
  // files.cpp
  std::int64_t SizeOfNamed(const std::string& name) override;
  FileHandle OpenForReading(const std::string& name, OsError* error) override;
  FileHandle CreateForWriting(const std::string& name, const FileState& input, bool* created,
                              OsError* error) override;
  FileHandle OpenToReplace(const std::string& name, const FileState& input,
                           OsError* error) override;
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
  FileHandle LockForWriting(int fd, const std::string& name, const FileState& input,
                            bool created, OsError* error);

  // Where OUT stands (place.cpp).

  // OUT's directory, held by a descriptor from the first time OUT's name
  // is looked up, and OUT's last name in it. Every later step (the open,
  // the create, the new file, its link and its rename, taking a made file
  // back) goes through that descriptor, so a directory on the way that
  // another user swaps for a link meanwhile sends nothing elsewhere. A
  // link at the last name is followed here, one at a time from the
  // directory that holds it: a link stays a link, the file it leads to is
  // the one replaced, or made where it is missing, as a create through
  // the link would make it.
  struct Place {
    std::string name;            // as given: found once for that name
    int directory = -1;          // O_PATH
    std::string base;            // the last name in `directory`
    std::string directory_path;  // the way to it, to tell that it moved
    // Under /proc: its links (/proc/self/fd/1) are the kernel's own and
    // lead to no name; the last one is opened through the kernel.
    bool through_kernel = false;
  };
  const Place* PlaceOf(const std::string& name);
  void ForgetPlace();
  int OpenAtPlace(const Place* place, const std::string& name, int flags);
  bool PlaceStillHeld() const;
  bool StillAtItsName(const struct stat& out) const;

  Place place_;

  // replace.cpp
  // The replacement made last: OUT's descriptor where it takes the place
  // of one (-1 for a new OUT), what OUT was when the replacement took its
  // identity, and the replacement's hidden name where it has one.
  struct Replacement {
    int current = -1;
    struct stat taken {};
    std::string hidden;
  };
  Replacement replacement_;
};

}  // namespace inset::posix
