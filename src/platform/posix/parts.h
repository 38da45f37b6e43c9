// The parts of the OS layer on POSIX (Linux), each made once, where it is
// first asked for, in the file that implements it; env.cpp bundles them
// into Env::Default(). The file system and the open files are one object
// (files.h): they share where OUT stands and the replacement made last.
#pragma once

#include "platform/failure_output.h"
#include "platform/file_system.h"
#include "platform/memory.h"
#include "platform/open_files.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace inset::posix {

Process& ProcessPart();              // process.cpp
FailureOutput& FailureOutputPart();  // process.cpp
FileSystem& FileSystemPart();        // files.cpp
OpenFiles& OpenFilesPart();          // files.cpp
Memory& MemoryPart();                // memory.cpp
Threads& ThreadsPart();              // threads.cpp

}  // namespace inset::posix
