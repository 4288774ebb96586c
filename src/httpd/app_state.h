#pragma once

#include <memory>

#include "call/controller.h"
#include "httpd/auth.h"
#include "runtime/semaphore.h"
#include "sip/engine.h"

namespace kelvaron::httpd {

/// What the handlers work on. Each request gets a copy, so every member is a cheap handle.
struct AppState {
  std::shared_ptr<call::CallController> controller;
  sip::SipEngine sip;
  ApiAuth auth;
  runtime::Semaphore recording_downloads{8};  ///< A permit for each file that is being sent.
};

}  // namespace kelvaron::httpd
