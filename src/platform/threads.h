// A second thread of work beside the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os_types.h"

namespace inset {

class Threads {
 public:
  virtual ~Threads() = default;

  // Runs work(context) on a thread of its own, beside the caller; requests
  // to end the process and faults of the caller's stay with the caller.
  // One at a time. Returns false, having started nothing, where no thread
  // can be had: the caller then does the work itself.
  virtual bool StartWorker(void (*work)(void*), void* context) = 0;
  // Waits until the work StartWorker started has returned. Nothing when
  // none runs.
  virtual void JoinWorker() = 0;
};

}  // namespace inset
