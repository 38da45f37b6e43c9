// Stands in for inset around the one file it rewrites, to see what becomes
// of a request to end the process that comes meanwhile. Argument 1 names the
// file; the steps follow, done in order:
//   create    as the save begins: Process::HoldTermination, then
//             FileSystem::CreateForWriting of the file; the hold ends again at
//             once where the file is not one on disk, or was not created
//   write     one line written to it
//   close     OpenFiles::Close of it, then Process::ReleaseTermination, as the save
//             ends
//   c, break, close-console, logoff, shutdown
//             that request, handed to kernelbase's CtrlRoutine: the routine
//             the system starts on a thread of its own for a console's
//             request, which calls the process's handlers in turn
// Each step tells on standard output what became of it, then "end". A
// handler of the probe's own comes after the tool's: it tells whether the
// tool's passed the request on, and keeps the process alive, so that the
// run can say so. Never part of inset itself.
#include <windows.h>

#include <cstdint>
#include <string>

#include "import_patch_windows.h"
#include "platform/env.h"

namespace {

using inset::Env;
using inset::FileHandle;
using inset::OsError;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
            &put, nullptr);
}

// 1 while a close step runs.
volatile LONG closing = 0;
// What the probe's handler saw: 0 nothing, 1 a request, 2 one during a close.
volatile LONG passed_on = 0;

BOOL WINAPI AfterTheTools(DWORD) {
  InterlockedExchange(&passed_on, 1 + InterlockedCompareExchange(&closing, 0, 0));
  return TRUE;
}

// The thread that carries the request under way, and the sign that the
// tool's handler waits on that thread: the tool's waits are watched by
// pointing its import of WaitForSingleObject at WatchedWait.
HANDLE request = nullptr;
volatile DWORD request_thread = 0;
HANDLE request_waits = nullptr;
decltype(WaitForSingleObject)* system_wait = nullptr;

DWORD WINAPI WatchedWait(HANDLE object, DWORD milliseconds) {
  // Only a wait that does not end at once is told of.
  if (GetCurrentThreadId() == request_thread) {
    const DWORD now = system_wait(object, 0);
    if (now != WAIT_TIMEOUT || milliseconds == 0) return now;
    SetEvent(request_waits);
  }
  return system_wait(object, milliseconds);
}

void SayWhatBecameOfTheRequest() {
  const LONG seen = InterlockedExchange(&passed_on, 0);
  Say(seen == 0 ? "request kept"
                : seen == 1 ? "request passed on" : "request passed on at the close");
  CloseHandle(request);
  request = nullptr;
}

bool Request(DWORD type) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  if (routine == nullptr) {
    Say("no CtrlRoutine");
    return false;
  }
  DWORD id = 0;
  request = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(std::uintptr_t{type}),
                         CREATE_SUSPENDED, &id);
  if (request == nullptr) {
    Say("no thread");
    return false;
  }
  request_thread = id;
  ResetEvent(request_waits);
  ResumeThread(request);
  // Either the handlers are through, or the tool's waits.
  const HANDLE ends[] = {request, request_waits};
  if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0) {
    SayWhatBecameOfTheRequest();
  } else {
    Say("request waits");
  }
  return true;
}

int Run(int argc, char** argv) {
  if (argc < 2) return 2;
  Env& env = Env::Default();
  const std::string name = argv[1];
  FileHandle file = inset::kNoFile;
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "create") {
      OsError error = 0;
      bool created = false;
      env.process().HoldTermination();
      file = env.file_system().CreateForWriting(name, {}, &created, &error);
      if (file == inset::kNoFile || !env.open_files().StateOf(file).on_disk)
        env.process().ReleaseTermination();
      Say(file != inset::kNoFile ? "created" : "not created");
    } else if (step == "write") {
      OsError error = 0;
      Say(env.open_files().Write(file, "line\r\n", 6, &error) == 6 ? "written" : "not written");
    } else if (step == "close") {
      InterlockedExchange(&closing, 1);
      env.open_files().Close(file);
      file = inset::kNoFile;
      env.process().ReleaseTermination();
      Say("closed");
      // A request that waited goes on once the file is closed.
      if (request != nullptr) {
        WaitForSingleObject(request, INFINITE);
        SayWhatBecameOfTheRequest();
      }
      InterlockedExchange(&closing, 0);
    } else if (step == "c" || step == "break" || step == "close-console" ||
               step == "logoff" || step == "shutdown") {
      const DWORD type = step == "c"               ? CTRL_C_EVENT
                         : step == "break"         ? CTRL_BREAK_EVENT
                         : step == "close-console" ? CTRL_CLOSE_EVENT
                         : step == "logoff"        ? CTRL_LOGOFF_EVENT
                                                   : CTRL_SHUTDOWN_EVENT;
      if (!Request(type)) return 2;
    } else {
      Say("unknown step " + step);
      return 2;
    }
  }
  Say("end");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first create: the tool installs its handler then, and the
  // handler installed last is asked first.
  SetConsoleCtrlHandler(AfterTheTools, TRUE);
  request_waits = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  inset_test::ImportPatch<decltype(WaitForSingleObject)> patch("WaitForSingleObject",
                                                               WatchedWait);
  if (!patch.patched() || request_waits == nullptr) {
    Say("cannot watch the waits");
    return 2;
  }
  system_wait = patch.original();
  return Run(argc, argv);
}
