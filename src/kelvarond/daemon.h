#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/registry.h"
#include "base/result.h"
#include "call/controller.h"
#include "core/config.h"
#include "firewall/service.h"
#include "runtime/cancellation.h"
#include "runtime/signal.h"
#include "runtime/spawn.h"
#include "sip/started_engine.h"
#include "store/db/db.h"

namespace kelvaron::kelvarond {

inline constexpr std::string_view log_target = "kelvarond";

/// Fired by SIGTERM or SIGINT, or by the main task when the HTTP server ends first.
using ShutdownToken = runtime::CancellationToken;

/// What start-up builds, in the order it does. The main task owns it, and lends it to start-up and shutdown.
struct Daemon {
  core::Config config;
  std::filesystem::path data_dir;
  std::shared_ptr<const ai::AiBackendRegistry> ai_registry;
  size_t rtp_pair_capacity = 0;
  firewall::FirewallService firewall;
  std::optional<sip::SipEngine> sip;
  sip::EventReceiver sip_events;  ///< Until the dispatch task takes it.
  std::optional<store::Db> db;
  std::shared_ptr<call::CallController> controller;

  ShutdownToken shutdown;
  runtime::SignalHandler interrupt;
  runtime::SignalHandler terminate;
  runtime::TaskGroup background_tasks;
  runtime::TaskHandle<Result<>> http_server;  ///< Empty once the main task has seen it end.
};

/// The main task: starts everything, waits for the end, and stops everything.
Task<Result<>> run_daemon();

}  // namespace kelvaron::kelvarond
