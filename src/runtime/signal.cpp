#include "runtime/signal.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "runtime/loop.h"

namespace kelvaron::runtime {

Result<SignalHandler> SignalHandler::install(int number) {
  auto signals = std::make_shared<boost::asio::signal_set>(Loop::current().io());
  if (boost::system::error_code error; signals->add(number, error)) return fail(base::os_error(error.value()));
  SignalHandler handler;
  signals->async_wait([received = handler.received_](boost::system::error_code error, int /*number*/) {
    if (!error) received.set();
  });
  handler.registration_ = std::move(signals);
  return handler;
}

}  // namespace kelvaron::runtime
