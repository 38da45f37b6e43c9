// The one place the tool asks anything of the operating system. Everything
// outside src/platform/ goes through this interface, so the rest of the tool
// reads the same on every OS; a test can stand in for it with one of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace inset {

// An OS error code (errno on POSIX, GetLastError() on Windows), taken at the
// call that failed: anything called later may overwrite the OS's own copy.
using OsError = std::uint32_t;

using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What Size gives for a file without a size (pipes, devices), and for a
// size the OS failed to tell.
inline constexpr std::int64_t kSizeUnknown = -1;
inline constexpr std::int64_t kSizeFailed = -2;

// A large page, where Linux backs memory with them (x86-64, and ARM64 with
// 4 KiB pages): its blocks from AllocateLarge start on one, and memory is
// handed back in whole ones, since giving back part of a large page would
// first have the kernel split it.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// A file is mapped in whole units of this many bytes, a page of every OS
// the tool runs on (Windows maps files in 64 KiB units).
inline constexpr std::size_t kMapUnit = std::size_t{64} << 10;

// What a file was when it was looked at: which file it is, its size, and
// when its bytes and its other attributes last changed.
struct FileState {
  bool known = false;
  bool on_disk = false;  // a file on disk, not a pipe or a device
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // in the OS's own unit
  std::int64_t changed = 0;
};

// What the OS tells of a fault (a bad memory access, an illegal instruction
// and the like) that it raised inside the tool.
struct Fault {
  enum class Kind { kAccessViolation, kOther };
  Kind kind;
  std::uint32_t code;             // the OS's number for the fault
  const void* instruction;        // where it happened
  const void* data_address;       // the address accessed (access violations)
  bool is_write;                  // the access was a write (access violations)
};

// Called on the fault's own (alternate) stack; must obtain no memory.
using FaultReporter = void (*)(const Fault& fault);

class Env {
 public:
  virtual ~Env() = default;

  // The environment of the OS the tool was built for.
  static Env& Default();

  // --- process ---

  // Makes the process ready for the run: standard streams that are closed are
  // filled in, faults are routed to `reporter`, and the process is then ended
  // with status 1.
  virtual void StartProcess(int argc, char** argv, FaultReporter reporter) = 0;

  // The whole command-line text when the OS hands one over (Windows);
  // nullptr when it passes the arguments already split.
  virtual const char* CommandLineText() = 0;
  // Argument k as the OS split it, empty when absent. Only meaningful where
  // CommandLineText() is nullptr.
  virtual std::string_view SplitArgument(int k) = 0;
  // The start of the character after the one at `p` in the OS's byte code
  // page (a lead byte and its trail byte are one character).
  virtual const char* NextChar(const char* p) = 0;

  // --- files ---

  // The size of the named file without opening it; kSizeUnknown for one
  // without a size (pipes, devices), kSizeFailed where it cannot be looked
  // at.
  virtual std::int64_t SizeOfNamed(const std::string& name) = 0;
  // Opens an existing file for reading, shared with readers only.
  // Returns kNoFile and sets *error when it cannot.
  virtual FileHandle OpenForReading(const std::string& name, OsError* error) = 0;
  // What can be told of an open file to know it again later, and whether
  // it changed meanwhile; `known` is false where the OS tells nothing.
  virtual FileState StateOf(FileHandle file) = 0;

  // Opens the file that a run writes, creating it when it is missing, for
  // writing only and shared with nobody; an existing file that someone
  // else holds is left as it was. Where `input` is that same file, read by
  // this run, and it has changed since, it is refused as a file that
  // someone holds is. *created tells whether the file is new. Windows
  // empties an existing file as it opens it; elsewhere its bytes stay
  // until they are written over.
  virtual FileHandle CreateForWriting(const std::string& name, const FileState& input,
                                      bool* created, OsError* error) = 0;
  // The same for a file that is there already, not emptied on any OS:
  // kNoFile with *error set where it is refused (held elsewhere, read-only,
  // changed since it was read), kNoFile with *error 0 where there is none
  // (nothing is made) and, on Windows, where the create would refuse the
  // name for a reason of its own and is left to give it.
  virtual FileHandle OpenToReplace(const std::string& name, const FileState& input,
                                   OsError* error) = 0;
  // A new file to take the place of the file `name` in one step: on its
  // file system, in the directory that held it when `current` was opened
  // (the directory of the file a link names), read and written by this
  // process only, unnamed where the file system can, else under a hidden
  // name no one can foresee. It takes the permission bits, owner, group
  // and extended attributes of `current`, the file there now (kNoFile where
  // there is none), as they are when it takes its place, and what a create
  // gives a new file where there is none. kNoFile with *error 0 where
  // replacing would change what the name is or who may use it (not a
  // regular file, a second name, a mount point, an owner or an attribute
  // that cannot be given, a directory that cannot be written, is sticky
  // for another's file, or append-only): the file is then written over. kNoFile with *error set where the directory refuses a
  // file for a name that has none, as a create would.
  // `from`, where given, is a file from OpenTemporaryBeside for that name
  // whose bytes are already what the name must hold: it becomes the
  // replacement itself (a second handle to it, *adopted set) where it
  // stands on the directory's own mount, and no new file is made.
  virtual FileHandle CreateReplacement(const std::string& name, FileHandle current,
                                       FileHandle from, bool* adopted, OsError* error) = 0;
  // Whether another process holds the file open to write it, or waits for
  // its lock, now: it would write into the file that a replacement takes
  // the place of.
  virtual bool OthersMayWrite(FileHandle file) = 0;
  // Puts the replacement in the place of the name it was made for, in one
  // step (over the file there, or as a new name), and closes it. 0, or the
  // error, the name then as it was and the replacement gone; *write_failed
  // tells a close that failed before the step (a write the file system
  // tells of only then). *kept, with 0, where the step would change what
  // the file at the name is now (given a second name, or moved, meanwhile;
  // its directory moved away; an owner that can no longer be given;
  // Windows: one that any handle holds open, even to its attributes only,
  // or one made meanwhile): the replacement is then still open and whole,
  // for the caller to write the name over with its bytes and drop it.
  virtual OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) = 0;
  // Takes back a replacement not put in place, before it is closed: a named
  // one goes.
  virtual void DropReplacement(FileHandle replacement) = 0;
  // Whether PutInPlace can take the place only of a file that no handle
  // holds open, the caller's own included (Windows): the caller then
  // closes its handle of the file just before.
  virtual bool PutInPlaceNeedsItClosed() = 0;
  // Whether `size` bytes can be written to the named file, asked before it
  // is opened, where opening it empties it (Windows): false when its disk
  // has too little room for this user, counting what the file gives back.
  // Elsewhere true: the room is reserved once the file is open.
  virtual bool RoomBeforeCreate(const std::string& name, std::uint64_t size) = 0;
  // Makes sure that `size` bytes can be written to the file from its start
  // without the disk, a quota or the file-size limit refusing them, and
  // changes no byte of it. Where a reservation cannot be had, or would
  // cost memory (a file system kept in memory), the free room is checked.
  enum class Room { kSecured, kNone, kNoMemory };
  virtual Room Reserve(FileHandle file, std::uint64_t size) = 0;
  // The memory that writing `size` bytes to the file from its start adds,
  // where the writer keeps its own copy of them: a file system kept in
  // memory makes every page the file gains a page of memory.
  virtual std::uint64_t MemoryToWrite(FileHandle file, std::uint64_t size) = 0;
  // Whether writing over the file's own bytes takes new blocks, which a
  // reservation cannot secure: a copy-on-write file system (btrfs, ZFS,
  // bcachefs). False for anything else, pipes and devices included.
  virtual bool RewriteNeedsNewBlocks(FileHandle file) = 0;
  // Cuts a file on disk to `size` bytes. 0, or the error code.
  virtual OsError Truncate(FileHandle file, std::uint64_t size) = 0;
  // Takes back a file that CreateForWriting created and nothing was
  // written to, before it is closed.
  virtual void RemoveCreated(FileHandle file, const std::string& name) = 0;

  // The size of the file from its start; kSizeUnknown when it cannot be
  // found in advance (pipes, devices); kSizeFailed, with *error set, when
  // the OS fails to tell it. Leaves the file's position where it was.
  virtual std::int64_t Size(FileHandle file, OsError* error) = 0;
  // One read request of at most MaxRequest() bytes. Returns the bytes
  // delivered (0 at the end), or -1 with *error set.
  virtual std::int64_t Read(FileHandle file, char* buffer, std::size_t count,
                            OsError* error) = 0;
  // One write request of at most MaxRequest() bytes. Returns the bytes the
  // OS took, or -1 with *error set.
  virtual std::int64_t Write(FileHandle file, const char* buffer,
                             std::size_t count, OsError* error) = 0;
  // One read request of at most MaxRequest() bytes at byte `offset` of a
  // file on disk, safe beside another such request on another thread.
  // Returns the bytes delivered (0 past the end), or -1 with *error set.
  // The file's own position is left anywhere (Windows moves it): a reader
  // that asks for bytes by offset asks for every byte so.
  virtual std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count,
                              std::uint64_t offset, OsError* error) = 0;
  // The largest count one Read or Write request may carry.
  virtual std::size_t MaxRequest() = 0;
  // Closes the file. 0, or the code of a failure the close reports (a
  // network file system or a quota may tell of a failed write only here).
  virtual OsError Close(FileHandle file) = 0;

  // From Hold until Release, the requests that end a process from outside
  // (Ctrl+C, kill, a closed terminal, timers, CPU limits) wait, so that a
  // rewrite is never cut short; Release then lets one that came end the
  // process as it would have. Faults of the tool's own keep their report,
  // and SIGKILL cannot be held.
  virtual void HoldTermination() = 0;
  virtual void ReleaseTermination() = 0;

  // The absolute form of `name` against the current directory, whole at any
  // length; it follows no links and needs no file to exist. Empty for an
  // empty name; the name as given where the OS cannot form its full path.
  virtual std::string FullPath(const std::string& name) = 0;
  // The OS's own text for an error code, as the OS gives it.
  virtual std::string ErrorText(OsError error) = 0;

  // --- memory ---

  // Reads now what MemoryHeadroom needs to know, each file the kernel
  // tells it in through a descriptor of its own, so that a limit on open
  // files met later cannot leave it blind. MemoryHeadroom reads it itself
  // when it has not been read.
  virtual void PrepareMemoryCheck() = 0;
  // How many more bytes the process may fill with data before the machine,
  // or the memory control group the process runs in, has no more to give;
  // UINT64_MAX where no bound can be found. Where what it needs cannot be
  // read again (no descriptor left, say), the answer is the first reading
  // less `granted`, what the process has been let fill since its first
  // question.
  virtual std::uint64_t MemoryHeadroom(std::uint64_t granted) = 0;

  // Fresh zero-filled memory for large buffers, at least `size` bytes, laid
  // out so that the OS can back it with large pages. nullptr when exhausted.
  virtual void* AllocateLarge(std::size_t size) = 0;
  // Ends a block from AllocateLarge, with every file part mapped into it.
  virtual void FreeLarge(void* block, std::size_t size) = 0;
  // A block from AllocateLarge, with no file mapped into it, at `new_size`
  // bytes, its first `used` bytes kept; it may move. nullptr, with the
  // block as it was, when the OS has no room for it.
  virtual void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                            std::size_t used) = 0;
  // The whole pages inside [begin, begin + size), of a block from
  // AllocateLarge or of a mapped file, may leave the process's memory. In
  // a block their bytes are gone and must not be read again; a mapped
  // file's come back from the file when they are read.
  virtual void ReleasePages(void* begin, std::size_t size) = 0;

  // --- files for output that memory will not hold ---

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
  // Gives [offset, offset + size) of a file from OpenTemporary its blocks
  // on the disk, the file growing to cover it: kNone when the disk, a
  // quota or the file-size limit has no room. Where the file system
  // reserves nothing ahead, its free room is asked instead.
  virtual Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // One write request of at most MaxRequest() bytes at byte `offset`; the
  // file's position is left alone. The bytes the OS took, or -1 with
  // *error set.
  virtual std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                               std::uint64_t offset, OsError* error) = 0;
  // Whether MapFile can put a file's bytes in place of a block's pages
  // (false on Windows, which maps a file only where nothing is mapped).
  virtual bool MapsInPlace() = 0;
  // Maps [offset, offset + size) of the file for reading and writing,
  // shared with the file, offset and size in whole kMapUnit. At `place`,
  // in place of those pages of a block from AllocateLarge (MapsInPlace);
  // for nullptr, where the OS chooses, the file growing to cover it, to be
  // ended by UnmapFile. nullptr when it cannot be mapped.
  virtual void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size,
                        void* place) = 0;
  virtual void UnmapFile(void* view, std::size_t size) = 0;
  // Writes the changed pages of a mapped file inside [begin, begin + size)
  // to the file, and waits for them. False when the OS fails to.
  virtual bool FlushMapped(void* begin, std::size_t size) = 0;
  // Starts writing the file's changed bytes in [offset, offset + size) to
  // the disk, and does not wait. Nothing where the OS has no such call.
  virtual void StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // Waits for [offset, offset + size) of the file to reach the disk, then
  // drops the OS's cached copy of it from memory. Nothing where the OS has
  // no such call.
  virtual void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // Gives back the disk blocks of the whole pages inside [offset, offset +
  // size) of the file, whose bytes are no longer needed. Nothing where the
  // file system cannot.
  virtual void PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) = 0;
  // Copies up to `count` bytes of `from`, from byte `offset`, to `to` at
  // its position, inside the kernel. The bytes copied, -1 with *error set,
  // or kCannotCopy, having copied nothing, where the kernel cannot copy
  // between these two (a pipe, another kind of file system; Windows).
  static constexpr std::int64_t kCannotCopy = -2;
  virtual std::int64_t CopyRange(FileHandle from, std::uint64_t offset, FileHandle to,
                                 std::size_t count, OsError* error) = 0;

  // Starts making the pages of [begin, begin + size), inside a block from
  // AllocateLarge, present and writable on a thread of its own, last page
  // first, without changing a byte. The caller meanwhile fills the block
  // from its start: the OS's work of handing out fresh pages then runs
  // beside the caller's instead of inside it. One at a time. Returns false,
  // having started nothing, where the OS offers no such service or no
  // thread can be had.
  virtual bool StartPrefault(void* begin, std::size_t size) = 0;
  // Stops what StartPrefault started (a step under way is finished) and
  // waits for its thread. Nothing when nothing runs.
  virtual void StopPrefault() = 0;

  // --- a second worker ---

  // Runs work(context) on a thread of its own, beside the caller; requests
  // to end the process and faults of the caller's stay with the caller.
  // One at a time. Returns false, having started nothing, where no thread
  // can be had: the caller then does the work itself.
  virtual bool StartWorker(void (*work)(void*), void* context) = 0;
  // Waits until the work StartWorker started has returned. Nothing when
  // none runs.
  virtual void JoinWorker() = 0;

  // --- failure path: these obtain no memory and may run in a fault ---

  // Converts a zero-terminated report text in place to the console's code
  // page.
  virtual void ToConsoleCodePage(char* text) = 0;
  // Writes to standard error; a failure is not looked at.
  virtual void WriteStandardError(const char* bytes, std::size_t count) = 0;
  // The file name (no directory) of the module that holds `address`, cut to
  // `capacity` - 1 bytes and zero-terminated, and the address's offset from
  // the module's load address. Returns false when no module holds it; the
  // name is then the tool's own executable's and *offset is left alone.
  virtual bool ModuleOf(const void* address, char* name, std::size_t capacity,
                        std::uint32_t* offset) = 0;
};

}  // namespace inset
