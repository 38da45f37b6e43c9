// OUT, the file a save writes, as one object from its open to its close:
// opened once as the create opens it, planned, written, then committed
// (put in OUT's place, or finished where OUT is written over), and taken
// back on every other path. Like a lock file: whatever happens before the
// commit leaves OUT as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lines/file_stream.h"
#include "platform/env.h"

namespace inset {

// A save that gives the text's memory back as it goes writes this much
// between two hand-backs: a few of the large pages the text sits on. The
// memory kept free at every ask (kRoomKeptFree) covers one step. A write
// over copies the replacement in pieces of this size.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;

class TOutFile {
 public:
  // OUT as the create would open it, not emptied, and locked: refused
  // where the create is, where it is held elsewhere, or where it is the
  // input (`input`, what the run saw of the file it read) and has changed
  // since it was read. Raises EFCreateError. Where the OS tells whether a
  // create would be allowed only by making the file (POSIX), a missing
  // file is made here, empty, and its name taken back as soon as a new
  // file stands in.
  TOutFile(Env& env, const std::string& name, const FileState& input);
  ~TOutFile();
  TOutFile(const TOutFile&) = delete;
  TOutFile& operator=(const TOutFile&) = delete;

  // Decides, once, from what OUT is, how it gets `size` bytes, and makes
  // the file they go to. A new file in OUT's directory that takes OUT's
  // place once it is whole, with OUT's identity: a kill at any moment
  // leaves OUT as it was, or whole. Where replacing would change what OUT
  // is, where another process may write OUT (it would write on into the
  // file replaced), or the new file would not fit beside OUT's own bytes,
  // OUT is written over, or created where it is missing; a pipe or a
  // device is written as it stands. `beside`, where given, is a file
  // beside OUT that holds the text already: where it can, it becomes the
  // replacement itself (adopted()). The room for the text is secured
  // before anything changes, counting the memory the file's own pages take
  // where `counts_memory`; a failure here takes back what was made, and
  // OUT is as it was.
  void Plan(std::size_t size, bool counts_memory, FileHandle beside);

  // Where the text goes.
  TFileStream& stream() noexcept { return replacing() ? *new_ : *over_; }
  // Whether OUT is a pipe or a device: a write may then wait for ever.
  bool streams() const noexcept { return way_ == Way::kStream; }
  // Whether the replacement is the file given as `beside`, which holds
  // the text already.
  bool adopted() const noexcept { return adopted_; }

  // Ends the write. A replacement takes OUT's place while OUT's lock is
  // still held; where the OS refuses that for what OUT is now (changed
  // meanwhile, held on Windows, a writer come since the text was written,
  // its directory moved away), OUT is written over with the replacement's
  // bytes instead. Otherwise OUT is cut to the text and closed. Raises
  // EWriteError, or EFCreateError where the OS will not put the
  // replacement in place (OUT then as it was).
  void Commit();

 private:
  enum class Way { kReplace, kCreate, kWriteOver, kStream };
  bool replacing() const noexcept { return way_ == Way::kReplace; }
  void MakeReplacement(FileHandle beside);
  void OpenOver();
  void CreateOver();
  void CutForRewrite();
  void TakeBack() noexcept;
  void DropNew() noexcept;
  void CloseHeld() noexcept;
  bool PutNewInPlace();
  void WriteOverFromNew();
  [[noreturn]] void RaiseCreateError(OsError error);

  Env& env_;
  const std::string name_;
  const FileState input_;
  // OUT as it was opened, which holds its lock; it may read only.
  FileHandle held_ = kNoFile;
  // Whether the open made OUT (a file that must go again if unused).
  bool held_created_ = false;
  // The new file that takes OUT's place.
  std::optional<TFileStream> new_;
  bool adopted_ = false;
  // OUT itself, where it is written over or created.
  std::optional<TFileStream> over_;
  bool over_created_ = false;
  Way way_ = Way::kWriteOver;
  std::size_t size_ = 0;
};

}  // namespace inset
