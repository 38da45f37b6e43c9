// For tests: the machine's own environment, every call passed on to it. A
// test derives from it and changes just the calls it is about.
#pragma once

#include "platform/env.h"

namespace inset_test {

using inset::Env;
using inset::FaultReporter;
using inset::FileHandle;
using inset::FileState;
using inset::OsError;
using inset::Room;

// Plays all six parts of an Env at once: each part's methods are overridden here and handed, with
// their arguments unchanged, to the same method of a part of real_. A test that derives from it
// overrides only the calls it is about. Any call the tool makes through this Env reaches that
// override first, since every part this Env hands out is this object.
class ForwardingEnv : public inset::Process,
                      public inset::FileSystem,
                      public inset::OpenFiles,
                      public inset::Memory,
                      public inset::Threads,
                      public inset::FailureOutput,
                      public Env {
 public:
  // Bases are built in the order they are listed, so the six interface bases exist before Env,
  // listed last, is handed this object as each of its parts.
  ForwardingEnv() noexcept : Env(*this, *this, *this, *this, *this, *this) {}
  // The Env base was given this very object as each of its parts, so the type can be neither
  // copied nor assigned.
  ForwardingEnv(const ForwardingEnv&) = delete;
  ForwardingEnv& operator=(const ForwardingEnv&) = delete;

  // Each override holds no state of its own, so a call here behaves exactly as the same call on
  // the default Env would.
  void StartProcess(int argc, char** argv, FaultReporter reporter) override {
    real_.process().StartProcess(argc, argv, reporter);
  }
  const char* CommandLineText() override { return real_.process().CommandLineText(); }
  std::string_view SplitArgument(int k) override { return real_.process().SplitArgument(k); }
  const char* NextChar(const char* p) override { return real_.process().NextChar(p); }
  std::int64_t SizeOfNamed(const std::string& name) override {
    return real_.file_system().SizeOfNamed(name);
  }
  // Where a call reports failure through an OsError pointer, the pointer goes on as it came, so
  // the real part fills it and the caller reads that value unchanged.
  FileHandle OpenForReading(const std::string& name, OsError* error) override {
    return real_.file_system().OpenForReading(name, error);
  }
  // StateOf goes to real_.open_files(), like the other calls on an open handle below it, while
  // RemoveCreated and OthersMayWrite go to real_.file_system() even though they also take a
  // handle.
  FileState StateOf(FileHandle file) override { return real_.open_files().StateOf(file); }
  FileHandle CreateForWriting(const std::string& name, const FileState& input, bool* created,
                              OsError* error) override {
    return real_.file_system().CreateForWriting(name, input, created, error);
  }
  FileHandle OpenToReplace(const std::string& name, const FileState& input, bool* created,
                           OsError* error) override {
    return real_.file_system().OpenToReplace(name, input, created, error);
  }
  FileHandle OpenToWrite(FileHandle held, OsError* error) override {
    return real_.file_system().OpenToWrite(held, error);
  }
  FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle from,
                               bool* adopted, OsError* error) override {
    return real_.file_system().CreateReplacement(name, current, from, adopted, error);
  }
  bool OthersMayWrite(FileHandle file) override { return real_.file_system().OthersMayWrite(file); }
  // PutInPlace's error and both of its flags come straight from the real file system; nothing here
  // inspects them or changes them.
  OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) override {
    return real_.file_system().PutInPlace(replacement, write_failed, kept);
  }
  bool PutInPlaceNeedsItClosed() override { return real_.file_system().PutInPlaceNeedsItClosed(); }
  void DropReplacement(FileHandle replacement) override {
    real_.file_system().DropReplacement(replacement);
  }
  bool RoomBeforeCreate(const std::string& name, std::uint64_t size) override {
    return real_.file_system().RoomBeforeCreate(name, size);
  }
  Room Reserve(FileHandle file, std::uint64_t size) override {
    return real_.open_files().Reserve(file, size);
  }
  std::uint64_t MemoryToWrite(FileHandle file, std::uint64_t size) override {
    return real_.open_files().MemoryToWrite(file, size);
  }
  bool RewriteNeedsNewBlocks(FileHandle file) override {
    return real_.open_files().RewriteNeedsNewBlocks(file);
  }
  OsError Truncate(FileHandle file, std::uint64_t size) override {
    return real_.open_files().Truncate(file, size);
  }
  // Goes to file_system(), not open_files(), even though it is given the handle as well as the
  // name.
  void RemoveCreated(FileHandle file, const std::string& name) override {
    real_.file_system().RemoveCreated(file, name);
  }
  std::int64_t Size(FileHandle file, OsError* error) override {
    return real_.open_files().Size(file, error);
  }
  std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError* error) override {
    return real_.open_files().Read(file, buffer, count, error);
  }
  std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                     OsError* error) override {
    return real_.open_files().Write(file, buffer, count, error);
  }
  std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count, std::uint64_t offset,
                      OsError* error) override {
    return real_.open_files().ReadAt(file, buffer, count, offset, error);
  }
  std::size_t MaxRequest() override { return real_.open_files().MaxRequest(); }
  OsError Close(FileHandle file) override { return real_.open_files().Close(file); }
  void HoldTermination() override { real_.process().HoldTermination(); }
  void ReleaseTermination() override { real_.process().ReleaseTermination(); }
  std::string FullPath(const std::string& name) override { return real_.process().FullPath(name); }
  std::string ErrorText(OsError error) override { return real_.process().ErrorText(error); }
  // From here on, the memory and mapping calls go to real_.memory(), except Allocate, which sits
  // among them but goes to real_.open_files().
  void PrepareMemoryCheck() override { real_.memory().PrepareMemoryCheck(); }
  void* AllocateLarge(std::size_t size) override { return real_.memory().AllocateLarge(size); }
  void FreeLarge(void* block, std::size_t size) override { real_.memory().FreeLarge(block, size); }
  void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                    std::size_t used) override {
    return real_.memory().ResizeLarge(block, size, new_size, used);
  }
  void ReleasePages(void* begin, std::size_t size) override {
    real_.memory().ReleasePages(begin, size);
  }
  Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    return real_.open_files().Allocate(file, offset, size);
  }
  bool MapsInPlace() override { return real_.memory().MapsInPlace(); }
  void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) override {
    return real_.memory().MapFile(file, offset, size, place);
  }
  void UnmapFile(void* view, std::size_t size) override { real_.memory().UnmapFile(view, size); }
  bool FlushMapped(void* begin, std::size_t size) override {
    return real_.memory().FlushMapped(begin, size);
  }
  void StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    real_.open_files().StartWriteBack(file, offset, size);
  }
  void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    real_.open_files().DropCached(file, offset, size);
  }
  void PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    real_.open_files().PunchHole(file, offset, size);
  }
  bool StartPrefault(void* begin, std::size_t size) override {
    return real_.memory().StartPrefault(begin, size);
  }
  void StopPrefault() override { real_.memory().StopPrefault(); }
  // The work function and its context reach the real threads part untouched, and JoinWorker joins
  // through that same part.
  bool StartWorker(void (*work)(void*), void* context) override {
    return real_.threads().StartWorker(work, context);
  }
  void JoinWorker() override { real_.threads().JoinWorker(); }
  // Caller buffers and out-pointers, such as text, name and offset, are passed on as the caller's
  // own, so anything the real part writes into them lands there directly.
  void ToConsoleCodePage(char* text) override { real_.failure_output().ToConsoleCodePage(text); }
  void WriteStandardError(const char* bytes, std::size_t count) override {
    real_.failure_output().WriteStandardError(bytes, count);
  }
  bool ModuleOf(const void* address, char* name, std::size_t capacity,
                std::uint32_t* offset) override {
    return real_.failure_output().ModuleOf(address, name, capacity, offset);
  }

  // These last overrides take the same route as the rest: MemoryHeadroom goes to memory(), the two
  // temporaries go to file_system(), and WriteAt goes to open_files().
  std::uint64_t MemoryHeadroom(std::uint64_t granted) override {
    return real_.memory().MemoryHeadroom(granted);
  }
  FileHandle OpenTemporary() override { return real_.file_system().OpenTemporary(); }
  FileHandle OpenTemporaryBeside(const std::string& name) override {
    return real_.file_system().OpenTemporaryBeside(name);
  }
  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override {
    return real_.open_files().WriteAt(file, buffer, count, offset, error);
  }
 protected:
  // Bound to Env::Default() once every base is built; it is not this object, so passing a call on
  // never comes back through the overrides here. It is protected, so a derived test's override can
  // reach the machine's behaviour either directly or through the ForwardingEnv method it replaced.
  Env& real_ = Env::Default();
};

}  // namespace inset_test
