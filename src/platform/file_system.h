// Files by name: opening them, making and taking back the files a run
// makes, and putting a replacement in the place of a name in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os_types.h"

namespace inset {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The size of the named file without opening it; kSizeUnknown for one
  // without a size (pipes, devices), kSizeFailed where it cannot be looked
  // at.
  virtual std::int64_t SizeOfNamed(const std::string& name) = 0;
  // Opens an existing file for reading, shared with readers only.
  // Returns kNoFile and sets *error when it cannot.
  virtual FileHandle OpenForReading(const std::string& name, OsError* error) = 0;
  // Opens the file that a run writes, creating it when it is missing, for
  // writing only and shared with nobody; an existing file that someone
  // else holds is left as it was. Where `input` is that same file, read by
  // this run, and it has changed since, it is refused as a file that
  // someone holds is. *created tells whether the file is new. Windows
  // empties an existing file as it opens it; elsewhere its bytes stay
  // until they are written over.
  virtual FileHandle CreateForWriting(const std::string& name, const FileState& input,
                                      bool* created, OsError* error) = 0;
  // OUT as the save first takes it, not emptied on any OS: kNoFile with
  // *error set where it is refused (held elsewhere, read-only, changed
  // since it was read, refused by the system's protections). Where the OS
  // cannot tell whether a create would be allowed without making the file
  // (POSIX), it is the create itself: a missing file is made, empty, and
  // *created is set; CreateReplacement then takes that name back as it
  // makes the file that stands in for it. Elsewhere (Windows) nothing is
  // made: kNoFile with *error 0 where there is none, or where the create
  // would refuse the name for a reason of its own and is left to give it.
  // The handle may hold the file for reading only, so that a writer of
  // someone else's can be seen (OthersMayWrite); OpenToWrite gives one
  // that writes.
  virtual FileHandle OpenToReplace(const std::string& name, const FileState& input,
                                   bool* created, OsError* error) = 0;
  // A handle that writes the file that `held`, from OpenToReplace, holds:
  // `held` itself where it writes already, else a new one, which the
  // caller closes before `held`. kNoFile with *error set where the OS
  // refuses (the file's permission changed meanwhile).
  virtual FileHandle OpenToWrite(FileHandle held, OsError* error) = 0;
  // Takes back a file that CreateForWriting created and nothing was
  // written to, before it is closed.
  virtual void RemoveCreated(FileHandle file, const std::string& name) = 0;
  // Whether `size` bytes can be written to the named file, asked before it
  // is opened, where opening it empties it (Windows): false when its disk
  // has too little room for this user, counting what the file gives back.
  // Elsewhere true: the room is reserved once the file is open.
  virtual bool RoomBeforeCreate(const std::string& name, std::uint64_t size) = 0;
  // A new empty file, read and written by offset, that nobody else can open
  // and that goes with the process however it ends: in $TMPDIR when it is
  // set, else in a directory on disk (/var/tmp; Windows' own temporary
  // directory). kNoFile where none can be had, or where the directory is
  // kept in memory: its pages would count against the very memory being
  // escaped.
  virtual FileHandle OpenTemporary() = 0;
  // The same in the directory of the file `name` (of the file a link
  // names), so that the finished file can become `name` without a copy
  // (CreateReplacement's `from`): kNoFile where that directory is kept in
  // memory, makes no file without a name, or refuses one, and where `name`
  // is not a regular file or missing.
  virtual FileHandle OpenTemporaryBeside(const std::string& name) = 0;
  // A new file to take the place of the file `name` in one step: on its
  // file system, in the directory that held it when `current` was opened
  // (the directory of the file a link names), read and written by this
  // process only, unnamed where the file system can, else under a hidden
  // name no one can foresee. It takes the permission bits, owner, group
  // and extended attributes of `current`, the file there now (kNoFile where
  // there is none; on POSIX, one the create just made stands for none, and
  // its name is taken back), as they are when it takes its place, and what
  // a create gives a new file where there is none. kNoFile with *error 0
  // where replacing would change what the name is or who may use it (not a
  // regular file, a second name, a mount point, a directory that cannot be
  // written, or append-only): the file is then written over. kNoFile with
  // *error set where the directory refuses a file for a name that has
  // none, as a create would. `from`, where given, is a file from
  // OpenTemporaryBeside for that name whose bytes are already what the
  // name must hold: it becomes the replacement itself (a second handle to
  // it, *adopted set) where it stands on the directory's own mount, and no
  // new file is made.
  virtual FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle from,
                                       bool* adopted, OsError* error) = 0;
  // Whether another process may hold the file open to write it, or map it
  // shared and writable, now: it would write into the file that a
  // replacement takes the place of. True where the OS cannot tell (a file
  // held to write by the caller itself, one another user owns).
  virtual bool OthersMayWrite(FileHandle file) = 0;
  // Puts the replacement in the place of the name it was made for, in one
  // step (over the file there, or as a new name), and closes it. 0, or the
  // error, the name then as it was and the replacement gone; *write_failed
  // tells a close that failed before the step (a write the file system
  // tells of only then). *kept, with 0, where the step would change what
  // the file at the name is now (given a second name, or moved, meanwhile;
  // its directory moved away; an owner that can no longer be given; a
  // writer come since the text was written; Windows: one that any handle
  // holds open, even to its attributes only, or one made meanwhile): the
  // replacement is then still open and whole, for the caller to write the
  // name over with its bytes and drop it. Another file put at the name
  // meanwhile is the error EEXIST: that file stays.
  virtual OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) = 0;
  // Takes back a replacement not put in place, before it is closed: a named
  // one goes.
  virtual void DropReplacement(FileHandle replacement) = 0;
  // Whether PutInPlace can take the place only of a file that no handle
  // holds open, the caller's own included (Windows): the caller then
  // closes its handle of the file just before.
  virtual bool PutInPlaceNeedsItClosed() = 0;
};

}  // namespace inset
