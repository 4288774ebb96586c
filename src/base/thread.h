#pragma once

#include <pthread.h>

namespace kelvaron::base {

/// Names the calling thread for `top -H`, debuggers and profiles. Linux takes at most 15 bytes.
inline void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace kelvaron::base
