// The input's bytes as the text of a file: loaded every way the tool can
// come by it, each line given one space in front as the tool does it, and
// joined. The lines and the joined text must be what a model that reads one
// byte at a time makes of the bytes. Then the same bytes drive replacements
// of every kind on some of the lines, checked against the model's lines.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "check.h"
#include "failure/errors.h"
#include "lines/line_list.h"
#include "lines/line_scan.h"
#include "platform/inert_env.h"

namespace {

using inset::FileHandle;
using inset::OsError;
using inset::TStringList;
using inset_fuzz::Expect;
using inset_fuzz::ExpectEqual;
using Lines = std::vector<std::string>;

// The ways the line-end scans can go on this processor (a byte at a time,
// 16 bytes a step, 32 where it can): each must give the same lines.
const std::vector<inset::ScanPath>& ScanPaths() {
  static const std::vector<inset::ScanPath> paths = [] {
    std::vector<inset::ScanPath> found;
    for (const auto path :
         {inset::ScanPath::kPlain, inset::ScanPath::kVector, inset::ScanPath::kWide}) {
      if (inset::ChooseScan(path)) found.push_back(path);
    }
    return found;
  }();
  return paths;
}

// --- the model ---

// CR LF, a lone CR or a lone LF ends a line; a 0x00 byte ends the text; a
// last line without a line end still counts when it is not empty.
Lines ModelSplit(std::string_view text) {
  Lines lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\0') break;
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Each line followed by CR LF, after `indent` when given.
std::string ModelJoin(const Lines& lines, std::string_view indent = {}) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += indent.size() + line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) text.append(indent).append(line).append("\r\n");
  return text;
}

// --- an OS with one file, held in memory ---

// Large buffers come from the heap at their exact size, so that the address
// sanitizer sees a byte read or written past one.
class MemoryEnv : public inset::InertEnv {
  // Fresh pages cost more than the rest of a run: a large buffer given back
  // is kept for the next request of its size. While kept it is poisoned, so
  // a use after it was given back is still caught.
  class Pool {
   public:
    static constexpr std::size_t kSmallest = 4096;
    ~Pool() {
      for (auto& [size, block] : kept_) {
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        std::free(block);
      }
    }
    void* Take(std::size_t size) {
      const auto found = kept_.find(size);
      if (found == kept_.end()) return std::calloc(size, 1);
      void* block = found->second;
      kept_.erase(found);
      ASAN_UNPOISON_MEMORY_REGION(block, size);
      std::memset(block, 0, size);
      return block;
    }
    void Give(void* block, std::size_t size) {
      if (size < kSmallest || kept_.size() >= 16) {
        std::free(block);
        return;
      }
      ASAN_POISON_MEMORY_REGION(block, size);
      kept_.emplace(size, block);
    }

   private:
    std::unordered_multimap<std::size_t, void*> kept_;
  };
  static inline Pool pool_;

 public:
  static constexpr FileHandle kFile = 3;

  ~MemoryEnv() override {
    Expect(blocks_.empty(), "a large buffer was never given back");
    Expect(!open_, "the file was left open");
  }

  // The file holds `bytes`; the OS claims it has `claimed_size` (-1: a size
  // not known in advance) and reads at most `max_request` bytes at a time.
  void Serve(std::string_view bytes, std::int64_t claimed_size, std::size_t max_request) {
    bytes_ = bytes;
    claimed_size_ = claimed_size;
    max_request_ = max_request;
  }
  // The next request for memory fails, as a request for much address space
  // may.
  void RefuseNext() { refuse_next_ = true; }
  bool open() const { return open_; }

  FileHandle OpenForReading(const std::string&, OsError*) override {
    Expect(!open_, "the file was opened twice");
    open_ = true;
    at_ = 0;
    return kFile;
  }
  std::int64_t Size(FileHandle file, OsError*) override {
    Expect(file == kFile && open_, "size of a file not open");
    return claimed_size_;
  }
  std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError*) override {
    Expect(file == kFile && open_, "read from a file not open");
    Expect(count <= max_request_, "a read request larger than the OS takes");
    const std::size_t n = std::min(count, bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::size_t MaxRequest() override { return max_request_; }
  OsError Close(FileHandle file) override {
    Expect(file == kFile && open_, "closed a file not open");
    open_ = false;
    return 0;
  }

  void* AllocateLarge(std::size_t size) override {
    if (refuse_next_) {
      refuse_next_ = false;
      return nullptr;
    }
    void* block = pool_.Take(size);
    if (block != nullptr) blocks_[block] = size;
    return block;
  }
  void FreeLarge(void* block, std::size_t size) override {
    const auto found = blocks_.find(block);
    Expect(found != blocks_.end(), "gave back a large buffer never handed out");
    // The OS needs the size to unmap the whole block.
    Expect(found->second == size, "gave back a large buffer with another size");
    blocks_.erase(found);
    pool_.Give(block, size);
  }
  void ReleasePages(void* begin, std::size_t size) override {
    const auto* at = static_cast<const char*>(begin);
    const bool inside = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& b) {
      const auto* start = static_cast<const char*>(b.first);
      return at >= start && at + size <= start + b.second;
    });
    Expect(inside, "released pages outside any large buffer");
  }

 private:
  std::string_view bytes_;
  std::int64_t claimed_size_ = -1;
  std::size_t max_request_ = 1;
  std::size_t at_ = 0;
  bool open_ = false;
  bool refuse_next_ = false;
  std::unordered_map<void*, std::size_t> blocks_;
};

// --- loading ---

enum Way { kText, kFile, kFileWithoutRoom, kStream, kShrunkFile, kGrownFile, kWays };
constexpr const char* kWayNames[kWays] = {
    "loading from a text",
    "loading from a file (laid out read by read)",
    "loading from a file (no room for the store reserved: the text read whole first)",
    "loading from a pipe (no size known)",
    "loading from a file that shrank after its size was taken",
    "loading from a file that grew after its size was taken",
};

// Loads `list` from `bytes` one way; gives how many of the bytes it is to
// see.
std::size_t Load(Way way, std::string_view bytes, MemoryEnv& env, TStringList& list) {
  if (way == kText) {
    list.LoadFromText(bytes);
    return bytes.size();
  }
  const auto size = static_cast<std::int64_t>(bytes.size());
  std::size_t seen = bytes.size();
  switch (way) {
    case kFile:
      // Reads of 1 to 29 bytes: lines and CR LFs cut between two reads.
      env.Serve(bytes, size, 1 + bytes.size() % 29);
      break;
    case kFileWithoutRoom:
      // The first request is for the store's room, which a file read read
      // by read needs (an empty file is read as a pipe is).
      env.Serve(bytes, size, 7);
      if (size > 0) env.RefuseNext();
      break;
    case kStream:
      env.Serve(bytes, -1, 13);
      break;
    case kShrunkFile:
      env.Serve(bytes, size + 5, 1 << 20);
      break;
    case kGrownFile:
      // A file that claims no bytes is read to its end, as /proc files are.
      env.Serve(bytes, size / 2, 1 << 20);
      if (size / 2 > 0) seen = bytes.size() / 2;
      break;
    default:
      break;
  }
  list.LoadFromFile("in.txt");
  Expect(!env.open(), "the file is still open after the load");
  return seen;
}

// --- the tool's own path: load, indent, join ---

// What the model makes of the first `size` bytes of the text.
struct Expected {
  Expected(std::string_view bytes, std::size_t prefix)
      : size(prefix),
        lines(ModelSplit(bytes.substr(0, prefix))),
        output(ModelJoin(lines, " ")) {}
  std::size_t size;
  Lines lines;
  std::string output;  // every line indented, each followed by CR LF
};

void LoadIndentJoin(Way way, std::string_view bytes, const Expected& whole,
                    const Expected& half) {
  inset_fuzz::stage = kWayNames[way];
  MemoryEnv env;
  TStringList list(env);
  const std::size_t seen = Load(way, bytes, env, list);
  Expect(seen == whole.size || seen == half.size, "no model for the bytes seen");
  const Expected& expected = seen == whole.size ? whole : half;
  const Lines& model = expected.lines;
  const auto count = static_cast<std::int64_t>(model.size());

  Expect(list.Count() == count, "number of lines");
  std::vector<std::string_view> loaded;
  for (std::int64_t i = 0; i < count; ++i) {
    loaded.push_back(list.Get(i));
    ExpectEqual(loaded.back(), model[static_cast<std::size_t>(i)], "line as loaded", i);
  }
  // As the tool indents: the line as it stands, one space in front.
  for (std::int64_t i = 0; i < count; ++i) list.Put(i, " ", list.Get(i));

  Expect(list.Count() == count, "number of lines after indenting");
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string& line = model[static_cast<std::size_t>(i)];
    const std::string_view indented = list.Get(i);
    if (indented.size() != line.size() + 1 || indented.front() != ' ' ||
        indented.substr(1) != line) {
      ExpectEqual(indented, " " + line, "indented line", i);
    }
    ExpectEqual(loaded[static_cast<std::size_t>(i)], line,
                "text handed out before its line was indented", i);
  }
  ExpectEqual(list.Join().view(), expected.output, "joined text");
}

// --- replacements of every kind ---

// Overwrites a text handed to the list, which must have taken a copy.
void Scribble(std::string& text) { std::fill(text.begin(), text.end(), '\xA5'); }

void ExpectIndexError(const std::function<void()>& action, std::int64_t index) {
  try {
    action();
  } catch (const inset::EStringListError& e) {
    ExpectEqual(e.Message(), "List index out of bounds (" + std::to_string(index) + ")",
                "message of the index error");
    return;
  }
  inset_fuzz::Fail("an index outside the list raised no EStringListError");
}

void ReplaceLines(std::string_view bytes) {
  inset_fuzz::stage = "replacing lines";
  FuzzedDataProvider ops(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         bytes.size());
  const auto way = static_cast<Way>(ops.ConsumeIntegralInRange<int>(0, kWays - 1));
  inset::ChooseScan(ScanPaths()[ops.ConsumeIntegralInRange<std::size_t>(
      0, ScanPaths().size() - 1)]);
  MemoryEnv env;
  TStringList list(env);
  Lines model = ModelSplit(bytes.substr(0, Load(way, bytes, env, list)));

  // Texts handed out earlier, with the bytes they must still show.
  struct Held {
    std::string_view text;
    std::string bytes;
  };
  std::vector<Held> held;

  for (int step = 0; step < 100 && ops.remaining_bytes() > 0; ++step) {
    const auto count = static_cast<std::int64_t>(model.size());
    const int op = ops.ConsumeIntegralInRange(0, 9);
    if (op == 8) {
      // Load again: what was held may go.
      std::string text = ops.ConsumeRandomLengthString(400);
      list.LoadFromText(text);
      model = ModelSplit(text);
      held.clear();
      Scribble(text);
      continue;
    }
    if (op == 9) {
      const std::uint8_t beyond = ops.ConsumeIntegral<std::uint8_t>();
      const std::int64_t index = ops.ConsumeBool() ? count + beyond : -1 - beyond;
      if (ops.ConsumeBool()) {
        ExpectIndexError([&] { (void)list.Get(index); }, index);
      } else {
        ExpectIndexError([&] { list.Put(index, " ", "x"); }, index);
      }
      continue;
    }
    if (count == 0) continue;
    const auto i = ops.ConsumeIntegralInRange<std::int64_t>(0, count - 1);
    std::string& line = model[static_cast<std::size_t>(i)];
    switch (op) {
      case 0: {  // one byte in front of the line as it stands, as the tool does
        const char byte = ops.ConsumeIntegral<char>();
        list.Put(i, std::string_view(&byte, 1), list.Get(i));
        line.insert(0, 1, byte);
        break;
      }
      case 1: {  // a new text, whole
        std::string text = ops.ConsumeRandomLengthString(300);
        list.Put(i, text);
        line = text;
        Scribble(text);
        break;
      }
      case 2: {  // a new text in two parts
        std::string head = ops.ConsumeRandomLengthString(100);
        std::string tail = ops.ConsumeRandomLengthString(300);
        list.Put(i, head, tail);
        line = head + tail;
        Scribble(head);
        Scribble(tail);
        break;
      }
      case 3: {  // one byte in front of a piece of this line, or of a text
                 // handed out earlier: only the whole line as it stands
                 // may take the spare byte
        const char byte = ops.ConsumeIntegral<char>();
        std::string_view from = list.Get(i);
        std::string_view from_model = line;
        if (!held.empty() && ops.ConsumeBool()) {
          const Held& h =
              held[ops.ConsumeIntegralInRange<std::size_t>(0, held.size() - 1)];
          from = h.text;
          from_model = h.bytes;
        }
        const auto begin = ops.ConsumeIntegralInRange<std::size_t>(0, from.size());
        const auto end = ops.ConsumeIntegralInRange<std::size_t>(begin, from.size());
        const std::string want =
            byte + std::string(from_model.substr(begin, end - begin));
        list.Put(i, std::string_view(&byte, 1), from.substr(begin, end - begin));
        line = want;
        break;
      }
      case 4: {  // other lines' texts, themselves or joined
        const auto j = static_cast<std::size_t>(
            ops.ConsumeIntegralInRange<std::int64_t>(0, count - 1));
        const auto k = static_cast<std::size_t>(
            ops.ConsumeIntegralInRange<std::int64_t>(0, count - 1));
        const bool two = ops.ConsumeBool();
        const std::string want = model[j] + (two ? model[k] : std::string());
        if (two) {
          list.Put(i, list.Get(static_cast<std::int64_t>(j)),
                   list.Get(static_cast<std::int64_t>(k)));
        } else {
          list.Put(i, list.Get(static_cast<std::int64_t>(j)));
        }
        line = want;
        break;
      }
      case 5: {  // a head of any length in front of the line as it stands
        std::string head = ops.ConsumeRandomLengthString(8);
        list.Put(i, head, list.Get(i));
        line.insert(0, head);
        Scribble(head);
        break;
      }
      case 6:
        held.push_back({list.Get(i), line});
        break;
      default:
        ExpectEqual(list.Join().view(), ModelJoin(model), "joined text");
        break;
    }
  }

  Expect(list.Count() == static_cast<std::int64_t>(model.size()), "number of lines");
  for (std::size_t i = 0; i < model.size(); ++i) {
    ExpectEqual(list.Get(static_cast<std::int64_t>(i)), model[i], "line",
                static_cast<std::int64_t>(i));
  }
  for (const Held& h : held) {
    ExpectEqual(h.text, h.bytes, "text handed out before its line was replaced");
  }
  ExpectEqual(list.Join().view(), ModelJoin(model), "joined text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Expected whole(bytes, bytes.size());
  const Expected half(bytes, bytes.size() / 2);
  // The two main ways of loading are taken with every path of the line-end
  // scans, the others with one path each, in turn.
  const std::vector<inset::ScanPath>& paths = ScanPaths();
  for (int way = 0; way < kWays; ++way) {
    if (way <= kFile) {
      for (const inset::ScanPath path : paths) {
        inset::ChooseScan(path);
        LoadIndentJoin(static_cast<Way>(way), bytes, whole, half);
      }
    } else {
      inset::ChooseScan(paths[static_cast<std::size_t>(way) % paths.size()]);
      LoadIndentJoin(static_cast<Way>(way), bytes, whole, half);
    }
  }
  ReplaceLines(bytes);
  return 0;
}
