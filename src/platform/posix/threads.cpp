// The second thread of work on POSIX, and how every thread of the tool's
// own is started.
#include <pthread.h>
#include <signal.h>

#include <cstddef>

#include "platform/posix/parts.h"
#include "platform/posix/start_thread.h"
#include "platform/threads.h"

namespace inset::posix {

// Starts run(context) on a thread of its own with a stack of `stack` bytes.
// Signals stay with the main thread, where the fault handling and the hold
// on requests to end the process expect them: the thread starts with all
// of them blocked.
bool StartThread(pthread_t* thread, void* (*run)(void*), void* context, std::size_t stack) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, stack);
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = pthread_create(thread, &attributes, run, context) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

namespace {

// The second worker: one piece of work on a thread of its own.
class Worker {
 public:
  bool Start(void (*work)(void*), void* context) {
    if (running_) return false;
    work_ = work;
    context_ = context;
    running_ = StartThread(&thread_, Run, this, kStack);
    return running_;
  }
  void Join() {
    if (!running_) return;
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  static constexpr std::size_t kStack = std::size_t{256} << 10;

  static void* Run(void* self) {
    const auto& worker = *static_cast<Worker*>(self);
    worker.work_(worker.context_);
    return nullptr;
  }

  pthread_t thread_{};
  bool running_ = false;
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
};

class PosixThreads final : public Threads {
 public:
  bool StartWorker(void (*work)(void*), void* context) override {
    return worker_.Start(work, context);
  }
  void JoinWorker() override { worker_.Join(); }

 private:
  Worker worker_;
};

}  // namespace

Threads& ThreadsPart() {
  static PosixThreads threads;
  return threads;
}

}  // namespace inset::posix
