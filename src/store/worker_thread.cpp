#include "store/worker_thread.h"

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

WorkerThread::~WorkerThread() {
  if (!thread_.joinable()) return;
  if (finished_.wait_for(1s) == std::future_status::ready) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace kelvaron::store
