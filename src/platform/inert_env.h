// For tests: an environment in which nothing happens. Files cannot be
// opened, memory cannot be had, and what is written goes nowhere. A test
// derives from it and gives life to just the calls it is about.
#pragma once

#include "platform/env.h"

namespace inset {

// A single object is every part of the environment: it derives from each interface and from Env,
// and a test overrides only the calls it is about. The defaults below make each call report
// nothing found, nothing opened and nothing written.
class InertEnv : public Process,
                 public FileSystem,
                 public OpenFiles,
                 public Memory,
                 public Threads,
                 public FailureOutput,
                 public Env {
 public:
  // Env is the last base, so the six interface parts of this object are already built when Env's
  // constructor is handed them as *this.
  InertEnv() noexcept : Env(*this, *this, *this, *this, *this, *this) {}
  InertEnv(const InertEnv&) = delete;
  InertEnv& operator=(const InertEnv&) = delete;

  void StartProcess(int, char**, FaultReporter) override {}
  const char* CommandLineText() override { return nullptr; }
  std::string_view SplitArgument(int) override { return {}; }
  // Steps one byte and stops at the terminator, so a loop over text always ends. For "ab": 'a'
  // gives 'b', 'b' gives '\0', and '\0' stays '\0'.
  const char* NextChar(const char* p) override { return *p != '\0' ? p + 1 : p; }
  // Every named file looks unreachable rather than missing or sizeless.
  std::int64_t SizeOfNamed(const std::string&) override { return kSizeFailed; }
  FileHandle OpenForReading(const std::string&, OsError*) override { return kNoFile; }
  FileState StateOf(FileHandle) override { return {}; }
  FileHandle CreateForWriting(const std::string&, const FileState&, bool*,
                              OsError*) override {
    return kNoFile;
  }
  // Both outputs are set because callers read them even with kNoFile. kNoFile with *error 0 is the
  // case where nothing was made and the name is left to the create.
  FileHandle OpenToReplace(const std::string&, const FileState&, bool* created,
                           OsError* error) override {
    *created = false;
    *error = 0;
    return kNoFile;
  }
  // Handing back `held` means it already writes, so the caller closes no second handle.
  FileHandle OpenToWrite(FileHandle held, OsError*) override { return held; }
  // kNoFile with *error 0 is the case where replacing is declined and the file is written over
  // instead.
  FileHandle CreateReplacement(const std::string&, FileHandle, FileHandle, bool* adopted,
                               OsError* error) override {
    *adopted = false;
    *error = 0;
    return kNoFile;
  }
  bool OthersMayWrite(FileHandle) override { return false; }
  // A nonzero error with *write_failed and *kept left as the caller set them.
  OsError PutInPlace(FileHandle, bool*, bool*) override { return 1; }
  bool PutInPlaceNeedsItClosed() override { return false; }
  void DropReplacement(FileHandle) override {}
  bool RoomBeforeCreate(const std::string&, std::uint64_t) override { return true; }
  // Reports room enough, so no check stops a write; the write itself then fails with -1.
  Room Reserve(FileHandle, std::uint64_t) override { return Room::kEnough; }
  std::uint64_t MemoryToWrite(FileHandle, std::uint64_t) override { return 0; }
  bool RewriteNeedsNewBlocks(FileHandle) override { return false; }
  OsError Truncate(FileHandle, std::uint64_t) override { return 0; }
  void RemoveCreated(FileHandle, const std::string&) override {}
  // Like a pipe, and *error is not touched.
  std::int64_t Size(FileHandle, OsError*) override { return kSizeUnknown; }
  std::int64_t Read(FileHandle, char*, std::size_t, OsError*) override { return -1; }
  std::int64_t Write(FileHandle, const char*, std::size_t, OsError*) override {
    return -1;
  }
  std::int64_t ReadAt(FileHandle, char*, std::size_t, std::uint64_t, OsError*) override {
    return -1;
  }
  // With 1, WriteAll and WriteAllAt make one request per byte. A test that overrides Write or
  // WriteAt sees each step of a long transfer.
  std::size_t MaxRequest() override { return 1; }
  OsError Close(FileHandle) override { return 0; }
  void HoldTermination() override {}
  void ReleaseTermination() override {}
  std::string FullPath(const std::string& name) override { return name; }
  std::string ErrorText(OsError) override { return {}; }
  void PrepareMemoryCheck() override {}
  // No bound on memory can be found.
  std::uint64_t MemoryHeadroom(std::uint64_t) override { return UINT64_MAX; }
  // Memory is always exhausted.
  void* AllocateLarge(std::size_t) override { return nullptr; }
  void FreeLarge(void*, std::size_t) override {}
  void* ResizeLarge(void*, std::size_t, std::size_t, std::size_t) override {
    return nullptr;
  }
  void ReleasePages(void*, std::size_t) override {}
  FileHandle OpenTemporary() override { return kNoFile; }
  FileHandle OpenTemporaryBeside(const std::string&) override { return kNoFile; }
  // No room, though OpenTemporary never yields a file to ask about.
  Room Allocate(FileHandle, std::uint64_t, std::uint64_t) override { return Room::kNone; }
  std::int64_t WriteAt(FileHandle, const char*, std::size_t, std::uint64_t,
                       OsError*) override {
    return -1;
  }
  bool MapsInPlace() override { return false; }
  void* MapFile(FileHandle, std::uint64_t, std::size_t, void*) override { return nullptr; }
  void UnmapFile(void*, std::size_t) override {}
  bool FlushMapped(void*, std::size_t) override { return false; }
  void StartWriteBack(FileHandle, std::uint64_t, std::uint64_t) override {}
  void DropCached(FileHandle, std::uint64_t, std::uint64_t) override {}
  void PunchHole(FileHandle, std::uint64_t, std::uint64_t) override {}
  bool StartPrefault(void*, std::size_t) override { return false; }
  void StopPrefault() override {}
  // No worker thread can be had.
  bool StartWorker(void (*)(void*), void*) override { return false; }
  void JoinWorker() override {}
  void ToConsoleCodePage(char*) override {}
  void WriteStandardError(const char*, std::size_t) override {}
  // No module holds any address; the name and *offset stay as the caller gave them.
  bool ModuleOf(const void*, char*, std::size_t, std::uint32_t*) override {
    return false;
  }
};

}  // namespace inset
