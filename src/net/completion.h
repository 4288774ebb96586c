#pragma once

#include <boost/system/error_code.hpp>
#include <memory>

#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace kelvaron::net {

/// Awaits the Asio operation that `start` begins with the handler it is given. The operation outlives a wait that is
/// given up, so the handler holds on to `used`, which must own all that the operation touches.
template <class Start>
Task<boost::system::error_code> completion_of(std::shared_ptr<void> used, Start start) {
  auto [done, outcome] = runtime::oneshot<boost::system::error_code>();
  start([used, done = std::move(done)](boost::system::error_code error) mutable { done.send(error); });
  co_return (co_await outcome.recv()).value_or(make_error_code(boost::system::errc::operation_canceled));
}

}  // namespace kelvaron::net
