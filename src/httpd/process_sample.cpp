#include "httpd/process_sample.h"

#include <unistd.h>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"

namespace kelvaron::httpd {
namespace {

uint64_t count_open_fds() {
  uint64_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++count;
  }
  return count == 0 ? 0 : count - 1;  // One of them is the listing's own.
}

uint64_t resident_bytes() {
  const std::string statm = base::read_file("/proc/self/statm").value_or("");
  const auto fields = base::split(statm, ' ');
  const uint64_t pages = fields.size() > 1 ? base::parse_integer<uint64_t>(fields[1]).value_or(0) : 0;
  const long page_size = sysconf(_SC_PAGESIZE);
  return base::saturating_multiply(pages, page_size < 1 ? 4096 : page_size);
}

}  // namespace

ProcessSample sample_process() {
  return {count_open_fds(), resident_bytes()};
}

}  // namespace kelvaron::httpd
