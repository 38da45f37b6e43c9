#include "lines/save.h"

#include <algorithm>
#include <cstdint>

#include "lines/large_buffer.h"
#include "lines/out_file.h"
#include "lines/room.h"

namespace inset {
namespace {

// Writes the text to the file, from its store where it has one, handing
// its memory back as it goes where `freed_store` is given.
void WriteText(TFileStream& out, std::string_view text, const OutputStore* store,
               OutputStore* freed_store);

}  // namespace

void SaveText(Env& env, const std::string& name, std::string_view text,
              const FileState& loaded_from, const OutputStore* store,
              OutputStore* freed_store) {
  // From before OUT can first change until it is closed, requests to end
  // the process wait: a rewrite is never cut short.
  TerminationHold hold(env);
  // Windows empties OUT as it opens it: the room is asked before. (A full
  // disk, a quota and the file-size limit are the failures of a write that
  // falls short, and are reported as one.) Elsewhere this is true, and the
  // room is reserved once OUT is open.
  EnsureRoomBeforeCreate(env, name, text.size());
  TOutFile out(env, name, loaded_from);
  // A text built on disk beside OUT, its store given up, is that file:
  // where it can, it becomes OUT itself, and is not copied.
  OutputStore* const beside =
      freed_store != nullptr && freed_store == store && text.data() == store->data() &&
              store->FileBeside() != kNoFile
          ? freed_store
          : nullptr;
  // A text on disk hands no memory back as it is written: the pages a file
  // in memory gains are all new. One step of the write stands in memory
  // twice at most, which the room kept free at every ask covers.
  const bool hands_back = freed_store != nullptr && !freed_store->on_disk();
  out.Plan(text.size(), !hands_back, beside != nullptr ? beside->FileBeside() : kNoFile);
  // A write to a pipe or a device may wait for ever: the process stays
  // easy to stop.
  if (out.streams()) hold.Release();
  if (out.adopted() && beside != nullptr) {
    beside->CompleteOnFile(text.size());
  } else {
    WriteText(out.stream(), text, store, freed_store);
  }
  out.Commit();
}

namespace {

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
