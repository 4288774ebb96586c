#include "core/call_stats.h"
#include "httpd/handlers.h"
#include "httpd/metrics_text.h"
#include "httpd/process_sample.h"
#include "runtime/blocking.h"

namespace kelvaron::httpd {

// Asks nothing of the database or the actors, so it still answers when they do not.
Task<OrRefusal<>> metrics_handler(AppState state, Request /*request*/) {
  const ProcessSample process = co_await runtime::run_blocking(sample_process);
  Figures figures{core::CallStats::global().snapshot()};
  figures.active_calls = state.controller->active_calls();
  figures.max_concurrent_calls = state.controller->config().max_concurrent_calls;
  figures.concurrency_rejections = state.controller->concurrency_rejections();
  figures.registrations = count_registrations(state.sip.endpoint_statuses());
  figures.rtp_ports_available = state.sip.rtp_ports_available();
  figures.rtp_ports_total = state.sip.rtp_ports().total_pairs();
  figures.open_fds = process.open_fds;
  figures.rss_bytes = process.rss_bytes;
  co_return text_response(200, write_metrics(figures, state.sip.counters()), "text/plain; version=0.0.4");
}

}  // namespace kelvaron::httpd
