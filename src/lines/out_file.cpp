#include "lines/out_file.h"

#include <algorithm>

#include "failure/errors.h"
#include "lines/file_errors.h"
#include "lines/large_buffer.h"
#include "lines/room.h"

namespace inset {

static_assert(kReleaseStep < kRoomKeptFree);

TOutFile::TOutFile(Env& env, const std::string& name, const FileState& input)
    : env_(env), name_(name), input_(input) {
  OsError error = 0;
  held_ = env.file_system().OpenToReplace(name, input, &held_created_, &error);
  if (held_ == kNoFile && error != 0) RaiseCreateError(error);
}

TOutFile::~TOutFile() {
  // On the error path: the error on its way out is the one to report.
  DropNew();
  over_.reset();
  CloseHeld();
}

void TOutFile::Plan(std::size_t size, bool counts_memory, FileHandle beside) {
  size_ = size;
  const bool written_by_others =
      held_ != kNoFile && !held_created_ && env_.file_system().OthersMayWrite(held_);
  if (!written_by_others) MakeReplacement(beside);
  // The file the create made has gone again: the new one stands in for it.
  if (new_ && held_created_) CloseHeld();
  // The room for the text, where it is already secured for the file
  // written.
  bool secured = false;
  if (new_ && held_ != kNoFile) {
    // The replacement needs room for the whole text while OUT still holds
    // its own; written over, OUT's blocks are written again. Where only
    // that fits (a full disk, a file system in memory), OUT is written
    // over.
    secured = FileHasRoom(env_, new_->handle(), size, counts_memory);
    if (secured) {
      way_ = Way::kReplace;
    } else {
      DropNew();
    }
  } else if (new_) {
    way_ = Way::kReplace;
  } else if (held_ == kNoFile) {
    way_ = Way::kCreate;
  }
  if (way_ == Way::kCreate) CreateOver();
  if (way_ == Way::kWriteOver) OpenOver();
  // A pipe or a device holds nothing that a cut could spoil.
  if (!replacing() && !over_->State().on_disk) way_ = Way::kStream;

  // Before a byte changes: the memory the file's own pages take (a file
  // system in memory), and the room for the whole text.
  struct TakeBackOnFailure {
    TOutFile& out;
    bool done = false;
    ~TakeBackOnFailure() {
      if (!done) out.TakeBack();
    }
  } take_back{*this};
  if (!secured) EnsureFileRoom(env_, stream().handle(), size, counts_memory);
  if (!replacing()) CutForRewrite();
  take_back.done = true;
}

void TOutFile::Commit() {
  if (!replacing()) {
    over_->Finish();
    CloseHeld();
    return;
  }
  // Windows takes the place only of a file nobody holds open: OUT is let go
  // just before.
  if (held_ != kNoFile && env_.file_system().PutInPlaceNeedsItClosed()) CloseHeld();
  if (PutNewInPlace()) {
    CloseHeld();
    return;
  }
  // Refused for what OUT is now: OUT is written over with the
  // replacement's bytes, through the handle held where it is still open,
  // else created or emptied first as the create does.
  if (held_ != kNoFile) {
    OpenOver();
  } else {
    CreateOver();
  }
  WriteOverFromNew();
}

void TOutFile::MakeReplacement(FileHandle beside) {
  OsError error = 0;
  const FileHandle file =
      env_.file_system().CreateReplacement(name_, held_, beside, &adopted_, &error);
  if (file == kNoFile && error != 0) RaiseCreateError(error);
  if (file != kNoFile) new_.emplace(env_, file);
}

void TOutFile::OpenOver() {
  OsError error = 0;
  const FileHandle writer = env_.file_system().OpenToWrite(held_, &error);
  if (writer == kNoFile) RaiseCreateError(error);
  over_.emplace(env_, writer);
  over_created_ = held_created_;
  // Where OUT's own handle writes, the stream holds it, lock and all.
  if (writer == held_) held_ = kNoFile;
}

void TOutFile::CreateOver() {
  OsError error = 0;
  const FileHandle file =
      env_.file_system().CreateForWriting(name_, input_, &over_created_, &error);
  if (file == kNoFile) RaiseCreateError(error);
  over_.emplace(env_, file);
}

void TOutFile::CutForRewrite() {
  // Over an existing file's own blocks a copy-on-write file system writes
  // new ones, which the reservation did not secure: a write may then fail
  // for want of room, and the cut that should follow be refused for the
  // same want (a btrfs quota refuses both), leaving old bytes after the
  // new at the old length. Cut first, so that a failed write leaves only
  // the beginning of the output; the old text is then gone as soon as the
  // write begins, as on a create that empties the file.
  if (!over_created_ && env_.open_files().RewriteNeedsNewBlocks(over_->handle()) &&
      env_.open_files().Truncate(over_->handle(), 0) != 0) {
    Raise<EWriteError>("Stream write error");
  }
}

void TOutFile::TakeBack() noexcept {
  DropNew();
  if (over_ && over_->is_open() && over_created_) {
    env_.file_system().RemoveCreated(over_->handle(), name_);
  }
  over_.reset();
}

void TOutFile::DropNew() noexcept {
  if (new_ && new_->is_open()) env_.file_system().DropReplacement(new_->handle());
  new_.reset();
  adopted_ = false;
}

void TOutFile::CloseHeld() noexcept {
  if (held_ != kNoFile) env_.open_files().Close(held_);
  held_ = kNoFile;
}

bool TOutFile::PutNewInPlace() {
  // An adopted file holds the text already; it may hold more, from the
  // store's own use of it.
  const std::uint64_t length = adopted_ ? size_ : new_->written();
  if (env_.open_files().Truncate(new_->handle(), length) != 0) {
    Raise<EWriteError>("Stream write error");
  }
  bool write_failed = false;
  bool kept = false;
  const OsError error = env_.file_system().PutInPlace(new_->handle(), &write_failed, &kept);
  if (kept) return false;
  // Closed either way, and gone where it failed.
  new_->Release();
  new_.reset();
  if (write_failed) Raise<EWriteError>("Stream write error");
  if (error != 0) RaiseCreateError(error);
  return true;
}

void TOutFile::WriteOverFromNew() {
  EnsureFileRoom(env_, over_->handle(), size_, true);
  CutForRewrite();
  // A piece at a time, so that memory holds a piece of the output, not the
  // whole of it.
  LargeBuffer piece(env_, std::min<std::size_t>(size_, kReleaseStep));
  for (std::size_t done = 0; done < size_;) {
    const std::size_t got =
        new_->ReadSomeAt(piece.data(), std::min(piece.size(), size_ - done), done);
    if (got == 0) Raise<EWriteError>("Stream write error");
    over_->WriteAll(piece.data(), got);
    done += got;
  }
  over_->Finish();
  CloseHeld();
}

void TOutFile::RaiseCreateError(OsError error) {
  Raise<EFCreateError>(FileErrorMessage(env_, "Cannot create", name_, error));
}

}  // namespace inset
