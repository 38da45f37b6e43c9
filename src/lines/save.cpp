#include "lines/save.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "failure/errors.h"
#include "lines/file_stream.h"
#include "lines/room.h"

namespace inset {
namespace {

// A save that gives the text's memory back as it goes writes this much
// between two hand-backs: a few of the large pages the text sits on. The
// memory kept free at every ask (kRoomKeptFree) covers one step.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;
static_assert(kReleaseStep < kRoomKeptFree);

void CutForRewrite(Env& env, TFileStream& out);
// Writes the replacement's `size` bytes over OUT (`current`), cut to them
// and closed; the replacement is then dropped.
void WriteOver(Env& env, TFileStream& current, TFileStream& replacement, std::size_t size);
// Writes the text to the file, from its store where it has one, handing
// its memory back as it goes where `freed_store` is given.
void WriteText(TFileStream& out, std::string_view text, const OutputStore* store,
               OutputStore* freed_store);

}  // namespace

void SaveText(Env& env, const std::string& name, std::string_view text,
              const FileState& loaded_from, const OutputStore* store,
              OutputStore* freed_store) {
  // 1. From before OUT can first change until it is closed, requests to
  // end the process wait: a rewrite is never cut short.
  TerminationHold hold(env);

  // 2. Windows empties OUT as it opens it: the room is asked before. (A
  // full disk, a quota and the file-size limit are the failures of a write
  // that falls short, and are reported as one.) Elsewhere this is true, and
  // the room is reserved once OUT is open.
  EnsureRoomBeforeCreate(env, name, text.size());

  // 3. OUT, opened once and locked, as the create opens it: refused where
  // the create is, where it is held elsewhere, or where it is the input
  // and has changed since it was read. Where the OS tells whether a create
  // would be allowed only by making the file (POSIX), the file is made
  // here, empty, and its name taken back as soon as a new file stands in.
  TFileStream current(env, name, loaded_from, TFileStream::ExistingOnly{});

  // 4. What OUT gets, decided once, here, from what OUT is. A new file on
  // OUT's file system, in the directory that holds OUT, that takes OUT's
  // place once it is whole, with OUT's permission bits, owner, group and
  // attributes: a kill at any moment leaves OUT as it was, or whole.
  // Where replacing would change what OUT is (FileSystem::CreateReplacement),
  // where another process may write OUT (it would write on into the file
  // replaced), or the new file would not fit beside OUT's own bytes, OUT is
  // written over, or created first where it is missing (emptied as it is
  // opened, on Windows); a pipe or a device is written as it stands.
  // A text built on disk beside OUT, its store given up, is that
  // file: where it can, it becomes OUT itself, and is not copied.
  OutputStore* const store_beside_out =
      freed_store != nullptr && freed_store == store && text.data() == store->data() &&
              store->FileBeside() != kNoFile
          ? freed_store
          : nullptr;
  const FileHandle file_beside_out =
      store_beside_out != nullptr ? store_beside_out->FileBeside() : kNoFile;
  const bool written_by_others = current.is_open() && !current.created() &&
                                 env.file_system().OthersMayWrite(current.handle());
  std::optional<TFileStream> made;
  if (!written_by_others) {
    made.emplace(env, name, current, TFileStream::ReplacementOf{}, file_beside_out);
  }
  const bool replaceable = made && made->is_open();
  // The file the create made has gone again: the new one stands in for it.
  if (replaceable && current.created()) current.Close();
  // A text on disk hands no memory back as it is written: the pages a file
  // in memory gains are all new. One step of the write stands in memory
  // twice at most, which the room kept free at every ask covers.
  const bool hands_back = freed_store != nullptr && !freed_store->on_disk();
  enum class Way { kReplace, kCreate, kWriteOver, kStream };
  Way way = Way::kWriteOver;
  // The room for the text, where it is already secured for the file
  // written.
  bool secured = false;
  if (replaceable && current.is_open()) {
    // The replacement needs room for the whole text while OUT still holds
    // its own; written over, OUT's blocks are written again. Where only
    // that fits (a full disk, a file system in memory), OUT is written
    // over.
    secured = FileHasRoom(env, made->handle(), text.size(), !hands_back);
    if (secured) {
      way = Way::kReplace;
    } else {
      made->TakeBack();
    }
  } else if (replaceable) {
    way = Way::kReplace;
  } else if (!current.is_open()) {
    way = Way::kCreate;
  }
  std::optional<TFileStream> created;
  if (way == Way::kCreate) created.emplace(env, name, loaded_from);
  if (way == Way::kWriteOver) current.ToWrite();
  TFileStream& out = way == Way::kReplace ? *made : created ? *created : current;
  // A pipe or a device holds nothing that a cut could spoil.
  if (way != Way::kReplace && !out.State().on_disk) way = Way::kStream;

  // 5. Before a byte changes: the memory the file's own pages take (a file
  // system in memory), and the room for the whole text. A failure here
  // takes back a file made for the save.
  {
    struct TakeBackOnFailure {
      TFileStream& out;
      bool done = false;
      ~TakeBackOnFailure() {
        if (!done) out.TakeBack();
      }
    } take_back{out};
    if (!secured) EnsureFileRoom(env, out.handle(), text.size(), !hands_back);
    if (way != Way::kReplace) CutForRewrite(env, out);
    take_back.done = true;
  }

  // 6. A write to a pipe or a device may wait for ever: the process stays
  // easy to stop.
  if (way == Way::kStream) hold.Release();

  // 7. The text; a replacement that is the text's own file only takes the
  // part still in memory.
  if (way == Way::kReplace && made->adopted() && store_beside_out != nullptr) {
    store_beside_out->CompleteOnFile(text.size());
    made->TakeAsWritten(text.size());
  } else {
    WriteText(out, text, store, freed_store);
  }

  // 8. The file is cut to the text and closed; a replacement first takes
  // OUT's place, while OUT's lock is still held.
  if (way != Way::kReplace) {
    out.Finish();
    return;
  }
  // Windows takes the place only of a file nobody holds open: OUT is let go
  // just before.
  if (current.is_open() && env.file_system().PutInPlaceNeedsItClosed()) current.Close();
  if (made->FinishInPlace()) return;
  // The OS refused the step for what OUT is now (changed meanwhile, held
  // on Windows, a writer come since the text was written, or its directory
  // moved away): OUT is written over with the replacement's bytes, through
  // the descriptor held where it is still open, else created or emptied
  // first as the create does.
  if (current.is_open()) {
    WriteOver(env, current, *made, text.size());
    return;
  }
  TFileStream again(env, name, loaded_from);
  WriteOver(env, again, *made, text.size());
}

namespace {

void CutForRewrite(Env& env, TFileStream& out) {
  // Over an existing file's own blocks a copy-on-write file system writes
  // new ones, which the reservation did not secure: a write may then fail
  // for want of room, and the cut that should follow be refused for the
  // same want (a btrfs quota refuses both), leaving old bytes after the
  // new at the old length. Cut first, so that a failed write leaves only
  // the beginning of the output; the old text is then gone as soon as the
  // write begins, as on a create that empties the file.
  if (!out.created() && env.open_files().RewriteNeedsNewBlocks(out.handle()) &&
      env.open_files().Truncate(out.handle(), 0) != 0) {
    Raise<EWriteError>("Stream write error");
  }
}

void WriteOver(Env& env, TFileStream& current, TFileStream& replacement, std::size_t size) {
  current.ToWrite();
  EnsureFileRoom(env, current.handle(), size, true);
  CutForRewrite(env, current);
  // A piece at a time, so that memory holds a piece of the output, not the
  // whole of it.
  LargeBuffer piece(env, std::min<std::size_t>(size, kReleaseStep));
  for (std::size_t done = 0; done < size;) {
    const std::size_t got =
        replacement.ReadSomeAt(piece.data(), std::min(piece.size(), size - done), done);
    if (got == 0) Raise<EWriteError>("Stream write error");
    current.WriteAll(piece.data(), got);
    done += got;
  }
  current.Finish();
}

void WriteText(TFileStream& out, std::string_view text, const OutputStore* store,
               OutputStore* freed_store) {
  if (store == nullptr) {
    out.WriteAll(text.data(), text.size());
    return;
  }
  // In steps, each handed back once written where the text's memory goes
  // back: without this, the file's pages come on top of the text's, and on
  // a machine that hands freed memory back to its host, fresh pages cost
  // more to get than to fill.
  const char* data = text.data();
  std::size_t left = text.size();
  auto offset = static_cast<std::size_t>(data - store->data());
  while (left > 0) {
    // Steps end on large-page boundaries: handing back part of a large
    // page would first have the kernel split it.
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::size_t step =
        std::min<std::size_t>(left, ((at + kReleaseStep) & ~(kLargePage - 1)) - at);
    store->WriteTo(out, offset, step);
    if (freed_store != nullptr) freed_store->Discard(offset, offset + step);
    data += step;
    offset += step;
    left -= step;
  }
}

}  // namespace

}  // namespace inset
