#include "store/worker_thread.h"

#include <atomic>
#include <mutex>

#include "base/thread.h"
#include "base/time.h"

namespace kelvaron::store {

Result<WorkerThread> WorkerThread::start(const char* name, const char* role, std::move_only_function<void()> body) {
  std::promise<void> finish;
  std::future<void> finished = finish.get_future();
  try {
    std::thread thread([name, body = std::move(body), finish = std::move(finish)]() mutable {
      base::name_this_thread(name);
      std::exchange(body, nullptr)();
      finish.set_value();
    });
    return WorkerThread(role, std::move(thread), std::move(finished));
  } catch (const std::system_error& error) {
    return fail(base::os_error(error.code().value()));
  }
}

namespace {

std::atomic<size_t> threads_left_running = 0;

// Left alone until the exit, which a thread still running forbids to destroy statics: never destroyed.
struct LeftRoles {
  std::mutex lock;
  std::vector<std::string> roles;
};

LeftRoles& left_roles() {
  static auto* const roles = new LeftRoles;
  return *roles;
}

}  // namespace

WorkerThread::~WorkerThread() {
  leave_after(1s);
}

bool WorkerThread::leave() {
  return leave_after(0s);
}

bool WorkerThread::leave_after(Duration wait) {
  if (!thread_.joinable()) return false;
  if (finished_.wait_for(wait) == std::future_status::ready) {
    thread_.join();
    return false;
  }
  {
    LeftRoles& left = left_roles();
    const std::scoped_lock locked(left.lock);
    left.roles.emplace_back(role_);
  }
  ++threads_left_running;
  thread_.detach();
  return true;
}

size_t WorkerThread::left_running() {
  return threads_left_running;
}

std::vector<std::string> WorkerThread::roles_left_running() {
  LeftRoles& left = left_roles();
  const std::scoped_lock locked(left.lock);
  return left.roles;
}

}  // namespace kelvaron::store
