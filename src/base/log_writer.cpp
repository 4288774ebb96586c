#include "base/log_writer.h"

#include "base/file.h"
#include "base/thread.h"
#include "base/time.h"

namespace kelvaron::base {
namespace {

constexpr Duration flush_limit = 5s;

}  // namespace

LogWriter::LogWriter(int descriptor, size_t capacity) : capacity_(capacity), thread_(run, queue_, descriptor) {}

LogWriter::~LogWriter() {
  std::unique_lock lock(queue_->mutex);
  queue_->closing = true;
  queue_->changed.notify_all();
  const bool finished = queue_->changed.wait_for(lock, flush_limit, [this] { return queue_->finished; });
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void LogWriter::write(const std::string& line) {
  {
    const std::lock_guard lock(queue_->mutex);
    if (queue_->lines >= capacity_) return;
    queue_->text += line;
    ++queue_->lines;
  }
  queue_->changed.notify_all();
}

void LogWriter::run(const std::shared_ptr<Queue>& queue, int descriptor) {
  name_this_thread("kelvaron-log");
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->changed.wait(lock, [&] { return queue->lines > 0 || queue->closing; });
    if (queue->lines == 0) break;
    const std::string batch = std::exchange(queue->text, {});
    queue->lines = 0;
    lock.unlock();
    std::ignore = write_all(descriptor, batch);  // There is nowhere left to report a failure.
    lock.lock();
  }
  queue->finished = true;
  queue->changed.notify_all();
}

}  // namespace kelvaron::base
