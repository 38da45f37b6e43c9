#include "lines/save.h"

#include <algorithm>
#include <cstdint>

#include "failure/errors.h"
#include "lines/file_stream.h"

namespace inset {
namespace {

// A save that gives the text's memory back as it goes writes this much
// between two hand-backs: a few of the large pages the text sits on. The
// memory kept free at every ask (kRoomKeptFree) covers one step.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;
static_assert(kReleaseStep < kRoomKeptFree);

}  // namespace

void SaveText(Env& env, const std::string& name, std::string_view text,
              const FileState& loaded_from, const OutputStore* holder,
              OutputStore* give_back) {
  // 1. From before OUT can first change until it is closed, requests to
  // end the process wait: a rewrite is never cut short.
  TerminationHold hold(env);

  // 2. Windows empties OUT as it opens it: the room is asked before. (A
  // full disk, a quota and the file-size limit are the failures of a write
  // that falls short, and are reported as one.) Elsewhere this is true, and
  // the room is reserved once OUT is open.
  if (!env.RoomBeforeCreate(name, text.size())) Raise<EWriteError>("Stream write error");

  // 3. Created, or opened as it is (not emptied, but on Windows) and
  // locked; refused when held elsewhere, or when it is the input and has
  // changed since it was read.
  TFileStream out(env, name, loaded_from);

  // 4. Before a byte changes: the memory OUT's own pages take (a file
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
    // A text on disk hands no memory back as it is written: the pages a
    // file in memory gains are all new. One step of the write stands in
    // memory twice at most, which the room kept free at every ask covers.
    const bool hands_back = give_back != nullptr && !give_back->on_disk();
    if (!hands_back) EnsureRoom(env, env.MemoryToWrite(out.handle(), text.size()));
    RaiseForRoom(env.Reserve(out.handle(), text.size()));
    // Over an existing file's own blocks a copy-on-write file system
    // writes new ones, which the reservation did not secure: a write may
    // then fail for want of room, and the cut that should follow be
    // refused for the same want (a btrfs quota refuses both), leaving old
    // bytes after the new at the old length. Cut first, so that a failed
    // write leaves only the beginning of the output; the old text is then
    // gone as soon as the write begins, as on a create that empties the
    // file.
    if (!out.created() && env.RewriteNeedsNewBlocks(out.handle()) &&
        env.Truncate(out.handle(), 0) != 0) {
      Raise<EWriteError>("Stream write error");
    }
    take_back.done = true;
  }

  // 5. A pipe or a device holds nothing that a cut could spoil, and a
  // write to it may wait for ever: the process stays easy to stop.
  if (!out.State().on_disk) hold.Release();

  // 6. The text, after which OUT is cut to it and closed.
  if (holder == nullptr) {
    out.WriteAll(text.data(), text.size());
    out.Finish();
    return;
  }
  // In steps, each handed back once written where the text's memory goes
  // back: without this, the file's pages come on top of the text's, and on
  // a machine that hands freed memory back to its host, fresh pages cost
  // more to get than to fill.
  const char* data = text.data();
  std::size_t left = text.size();
  auto offset = static_cast<std::size_t>(data - holder->data());
  while (left > 0) {
    // Steps end on large-page boundaries: handing back part of a large
    // page would first have the kernel split it.
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::size_t step =
        std::min<std::size_t>(left, ((at + kReleaseStep) & ~(kLargePage - 1)) - at);
    holder->WriteTo(out, offset, step);
    if (give_back != nullptr) give_back->Discard(offset, offset + step);
    data += step;
    offset += step;
    left -= step;
  }
  out.Finish();
}

}  // namespace inset
