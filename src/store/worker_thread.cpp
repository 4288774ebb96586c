#include "store/worker_thread.h"

#include <atomic>

#include "base/thread.h"
#include "base/time.h"

namespace kelvaron::store {

Result<WorkerThread> WorkerThread::start(const char* name, std::move_only_function<void()> body) {
  std::promise<void> finish;
  std::future<void> finished = finish.get_future();
  try {
    std::thread thread([name, body = std::move(body), finish = std::move(finish)]() mutable {
      base::name_this_thread(name);
      std::exchange(body, nullptr)();
      finish.set_value();
    });
    return WorkerThread(std::move(thread), std::move(finished));
  } catch (const std::system_error& error) {
    return fail(base::os_error(error.code().value()));
  }
}

namespace {

std::atomic<size_t> threads_left_running = 0;

}  // namespace

WorkerThread::~WorkerThread() {
  leave_after(1s);
}

void WorkerThread::leave() {
  leave_after(0s);
}

void WorkerThread::leave_after(Duration wait) {
  if (!thread_.joinable()) return;
  if (finished_.wait_for(wait) == std::future_status::ready) {
    thread_.join();
  } else {
    ++threads_left_running;
    thread_.detach();
  }
}

size_t WorkerThread::left_running() {
  return threads_left_running;
}

}  // namespace kelvaron::store
