// How the tool's own threads are started: the worker's (threads.cpp) and
// the prefault's (memory.cpp).
#pragma once

#include <pthread.h>

#include <cstddef>

namespace inset::posix {

// Starts run(context) on a thread of its own with a stack of `stack` bytes
// and every signal blocked (threads.cpp says why). False where no thread
// can be had.
bool StartThread(pthread_t* thread, void* (*run)(void*), void* context, std::size_t stack);

}  // namespace inset::posix
