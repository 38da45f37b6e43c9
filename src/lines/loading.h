// Loading a text into the line list's store: read piece by piece and laid
// out at once, while each piece is still in the processor's cache, so that
// the text never stands whole in memory and is not gone over again to
// count its lines. The store and its marks grow as the text needs, and go
// to disk when memory will not hold the output; a large file is laid out in
// two halves at once, on two threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lines/output_store.h"
#include "platform/env.h"

namespace inset {

class TFileStream;

// A text laid out: its store of `size` bytes and the marks of its `lines`
// lines.
struct LaidOutText {
  OutputStore store;
  std::size_t size = 0;
  OutputStore marks;
  std::uint64_t lines = 0;
};

// What LoadText is given for a text whose size is not known in advance.
inline constexpr std::uint64_t kSizeNotKnown = UINT64_MAX;

// A file of known size of at least this many bytes is laid out in two
// halves at once, on two threads, where memory holds the most its output
// can take. Below 16 MiB a second thread cost more than it saved on the
// machine measured.
inline constexpr std::uint64_t kHalvesFrom = std::uint64_t{16} << 20;

// Lays out at most `size` bytes of the text of `in`. A store too large for
// memory is built beside the file `save_to` (empty: in the temporary
// directory). Raises EReadError, EOutOfMemory, or EWriteError (no room on
// disk).
LaidOutText LoadText(Env& env, TFileStream& in, std::uint64_t size, std::uint64_t halves_from,
                     const std::string& save_to);
// Lays out `text`, cut by the same rules, in a store of its exact size.
// Raises EOutOfMemory.
LaidOutText LayOutText(Env& env, std::string_view text);

}  // namespace inset
