// The worker: a second thread of work beside the caller's.
#include "platform/threads.h"
#include "platform/windows/parts.h"
#include "platform/windows/win32.h"

namespace inset {
namespace {

class Win32Threads final : public Threads {
 public:
  // Refuses a second worker while a handle is held. The work and context are stored before the
  // thread starts because the new thread reads them through this object. Returns false if
  // CreateThread fails.
  bool StartWorker(void (*work)(void*), void* context) override {
    if (worker_ != nullptr) return false;
    work_ = work;
    context_ = context;
    worker_ = CreateThread(nullptr, kWorkerStack, RunWorker, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return worker_ != nullptr;
  }
  // Waits without a time limit, then closes and clears the handle so that StartWorker may run
  // again.
  void JoinWorker() override {
    if (worker_ == nullptr) return;
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
  }

 private:
  static DWORD WINAPI RunWorker(void* self) {
    const auto& threads = *static_cast<Win32Threads*>(self);
    threads.work_(threads.context_);
    return 0;
  }

  // 256 << 10 = 262144 bytes, passed as the stack's reservation rather than its commit.
  static constexpr SIZE_T kWorkerStack = SIZE_T{256} << 10;

  HANDLE worker_ = nullptr;
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace

Threads& WindowsThreads() {
  // One object per process, shared by every caller.
  static Win32Threads threads;
  return threads;
}

}  // namespace inset
