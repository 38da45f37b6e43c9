// The Win32 environment: the ANSI Win32 calls behind each operation, with
// the sharing, creation and error rules of the console tool. A few take
// several calls where Windows has no one call for them (a create that
// checks the room first, the size of a file by name).
//
// Each part is one object for the whole run, made at its first use; the
// file system and the open files are one object (files.h), since where a
// file was made by name is asked again by its handle.
#pragma once

#include "platform/failure_output.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/open_files.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace inset {

Process& WindowsProcess();              // process.cpp
FailureOutput& WindowsFailureOutput();  // process.cpp
FileSystem& WindowsFileSystem();        // files.cpp
OpenFiles& WindowsOpenFiles();          // files.cpp, the same object
Memory& WindowsMemory();                // memory.cpp
Threads& WindowsThreads();              // threads.cpp

}  // namespace inset
