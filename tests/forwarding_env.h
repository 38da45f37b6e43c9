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

class ForwardingEnv : public Env {
 public:
  void StartProcess(int argc, char** argv, FaultReporter reporter) override {
    real_.StartProcess(argc, argv, reporter);
  }
  const char* CommandLineText() override { return real_.CommandLineText(); }
  std::string_view SplitArgument(int k) override { return real_.SplitArgument(k); }
  const char* NextChar(const char* p) override { return real_.NextChar(p); }
  std::int64_t SizeOfNamed(const std::string& name) override { return real_.SizeOfNamed(name); }
  FileHandle OpenForReading(const std::string& name, OsError* error) override {
    return real_.OpenForReading(name, error);
  }
  FileState StateOf(FileHandle file) override { return real_.StateOf(file); }
  FileHandle CreateForWriting(const std::string& name, const FileState& input, bool* created,
                              OsError* error) override {
    return real_.CreateForWriting(name, input, created, error);
  }
  FileHandle OpenToReplace(const std::string& name, const FileState& input,
                           OsError* error) override {
    return real_.OpenToReplace(name, input, error);
  }
  FileHandle CreateReplacement(const std::string& name, FileHandle current, FileHandle from,
                               bool* adopted, OsError* error) override {
    return real_.CreateReplacement(name, current, from, adopted, error);
  }
  bool OthersMayWrite(FileHandle file) override { return real_.OthersMayWrite(file); }
  OsError PutInPlace(FileHandle replacement, bool* write_failed, bool* kept) override {
    return real_.PutInPlace(replacement, write_failed, kept);
  }
  bool PutInPlaceNeedsItClosed() override { return real_.PutInPlaceNeedsItClosed(); }
  void DropReplacement(FileHandle replacement) override { real_.DropReplacement(replacement); }
  bool RoomBeforeCreate(const std::string& name, std::uint64_t size) override {
    return real_.RoomBeforeCreate(name, size);
  }
  Room Reserve(FileHandle file, std::uint64_t size) override { return real_.Reserve(file, size); }
  std::uint64_t MemoryToWrite(FileHandle file, std::uint64_t size) override {
    return real_.MemoryToWrite(file, size);
  }
  bool RewriteNeedsNewBlocks(FileHandle file) override {
    return real_.RewriteNeedsNewBlocks(file);
  }
  OsError Truncate(FileHandle file, std::uint64_t size) override {
    return real_.Truncate(file, size);
  }
  void RemoveCreated(FileHandle file, const std::string& name) override {
    real_.RemoveCreated(file, name);
  }
  std::int64_t Size(FileHandle file, OsError* error) override { return real_.Size(file, error); }
  std::int64_t Read(FileHandle file, char* buffer, std::size_t count, OsError* error) override {
    return real_.Read(file, buffer, count, error);
  }
  std::int64_t Write(FileHandle file, const char* buffer, std::size_t count,
                     OsError* error) override {
    return real_.Write(file, buffer, count, error);
  }
  std::int64_t ReadAt(FileHandle file, char* buffer, std::size_t count, std::uint64_t offset,
                      OsError* error) override {
    return real_.ReadAt(file, buffer, count, offset, error);
  }
  std::size_t MaxRequest() override { return real_.MaxRequest(); }
  OsError Close(FileHandle file) override { return real_.Close(file); }
  void HoldTermination() override { real_.HoldTermination(); }
  void ReleaseTermination() override { real_.ReleaseTermination(); }
  std::string FullPath(const std::string& name) override { return real_.FullPath(name); }
  std::string ErrorText(OsError error) override { return real_.ErrorText(error); }
  void PrepareMemoryCheck() override { real_.PrepareMemoryCheck(); }
  void* AllocateLarge(std::size_t size) override { return real_.AllocateLarge(size); }
  void FreeLarge(void* block, std::size_t size) override { real_.FreeLarge(block, size); }
  void* ResizeLarge(void* block, std::size_t size, std::size_t new_size,
                    std::size_t used) override {
    return real_.ResizeLarge(block, size, new_size, used);
  }
  void ReleasePages(void* begin, std::size_t size) override { real_.ReleasePages(begin, size); }
  Room Allocate(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    return real_.Allocate(file, offset, size);
  }
  bool MapsInPlace() override { return real_.MapsInPlace(); }
  void* MapFile(FileHandle file, std::uint64_t offset, std::size_t size, void* place) override {
    return real_.MapFile(file, offset, size, place);
  }
  void UnmapFile(void* view, std::size_t size) override { real_.UnmapFile(view, size); }
  bool FlushMapped(void* begin, std::size_t size) override {
    return real_.FlushMapped(begin, size);
  }
  void StartWriteBack(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    real_.StartWriteBack(file, offset, size);
  }
  void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    real_.DropCached(file, offset, size);
  }
  void PunchHole(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    real_.PunchHole(file, offset, size);
  }
  std::int64_t CopyRange(FileHandle from, std::uint64_t offset, FileHandle to,
                         std::size_t count, OsError* error) override {
    return real_.CopyRange(from, offset, to, count, error);
  }
  bool StartPrefault(void* begin, std::size_t size) override {
    return real_.StartPrefault(begin, size);
  }
  void StopPrefault() override { real_.StopPrefault(); }
  bool StartWorker(void (*work)(void*), void* context) override {
    return real_.StartWorker(work, context);
  }
  void JoinWorker() override { real_.JoinWorker(); }
  void ToConsoleCodePage(char* text) override { real_.ToConsoleCodePage(text); }
  void WriteStandardError(const char* bytes, std::size_t count) override {
    real_.WriteStandardError(bytes, count);
  }
  bool ModuleOf(const void* address, char* name, std::size_t capacity,
                std::uint32_t* offset) override {
    return real_.ModuleOf(address, name, capacity, offset);
  }

  std::uint64_t MemoryHeadroom(std::uint64_t granted) override {
    return real_.MemoryHeadroom(granted);
  }
  FileHandle OpenTemporary() override { return real_.OpenTemporary(); }
  FileHandle OpenTemporaryBeside(const std::string& name) override {
    return real_.OpenTemporaryBeside(name);
  }
  std::int64_t WriteAt(FileHandle file, const char* buffer, std::size_t count,
                       std::uint64_t offset, OsError* error) override {
    return real_.WriteAt(file, buffer, count, offset, error);
  }
 protected:
  Env& real_ = Env::Default();
};

}  // namespace inset_test
