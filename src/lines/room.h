// Room: the one place that answers whether bytes may go where the run puts
// them (the memory the run may still fill, and a file's disk, quota and
// file-size limit, and the memory of a file system kept in memory), and
// raises the error the user sees when they may not. Asking before the
// bytes are written is what lets a run that cannot finish end with its
// report, every file as it was, instead of being killed by the OS, or
// having a write fall short halfway.
#pragma once

#include <cstdint>
#include <string>

#include "platform/env.h"

namespace inset {

// What a run holds at its peak beyond the memory it asks for: the step of
// the save written to OUT before its memory is handed back, the piece being
// read, and the kernel's own bookkeeping. Every ask leaves this much over,
// so that no step after the last ask can meet the limit.
inline constexpr std::uint64_t kRoomKeptFree = std::uint64_t{12} << 20;

// Below this much, memory goes unasked: asking reads a few files of the
// kernel's, which costs more than the memory does.
inline constexpr std::uint64_t kRoomCheckMin = std::uint64_t{4} << 20;

// Whether `size` more bytes, filled, fit in what the machine, or the memory
// control group the process runs in, still has, kRoomKeptFree left over.
// Less than kRoomCheckMin goes unasked (true).
bool HasMemoryFor(Env& env, std::uint64_t size);
// Raises EOutOfMemory where HasMemoryFor says no.
void EnsureMemoryFor(Env& env, std::uint64_t size);

// Whether `size` bytes can be written to `file` from its start: the disk,
// a quota and the file-size limit take them (reserved where the file system
// can), and, where `counts_memory`, the memory a file system kept in memory
// makes of them fits (a writer that hands its own copy back as it writes
// counts none).
bool FileHasRoom(Env& env, FileHandle file, std::uint64_t size, bool counts_memory);
// The same, raising EOutOfMemory for memory and EWriteError for the disk:
// the report a write that falls short gives.
void EnsureFileRoom(Env& env, FileHandle file, std::uint64_t size, bool counts_memory);
// Before a file whose open empties it (Windows): raises EWriteError where
// its disk has too little room for `size` bytes.
void EnsureRoomBeforeCreate(Env& env, const std::string& name, std::uint64_t size);

// The report an answer of the OS gives: nothing for Room::kEnough,
// EWriteError for no room on the disk, EOutOfMemory for no memory.
void RaiseForRoom(Room room);

}  // namespace inset
