#include "ai/tools/proxy_tools.h"

#include <algorithm>

#include "ai/tools/arguments.h"
#include "base/log.h"
#include "core/call_stats.h"

namespace kelvaron::ai {
namespace {

struct Permits {
  runtime::Semaphore::Permit call;
  runtime::Semaphore::Permit process;
};

const runtime::Semaphore& process_budget() {
  static const runtime::Semaphore budget(max_tool_calls_per_process);
  return budget;
}

Json error_result(std::string text) {
  return {{"error", std::move(text)}};
}

void reply_refusal(const SessionLinks& links, const server::ToolCall& call, std::string_view reason) {
  const Json result = error_result(fmt::format("{} (refusé)", reason));
  links.tool_log->push(call.name, Json::object(), result, 0);
  links.writer.try_send(links.dialect->tool_reply(call.id, call.name, result));
  if (links.dialect->prompt_after_tool) links.writer.try_send(links.dialect->prompt(""));
  links.events.try_send(event::ToolFinished{call.id});
}

void refuse_tool_call(const SessionLinks& links, const server::ToolCall& call, std::string_view reason) {
  LOG_WARN(links.log_target(), "tool call refusé (budget de concurrence)", {"call_id", links.call_id},
           {"tool", call.name}, {"reason", reason});
  core::CallStats::global().tool_calls_refused.add();
  reply_refusal(links, call, reason);
}

void refuse_undeclared_tool(const SessionLinks& links, const server::ToolCall& call) {
  LOG_WARN(links.log_target(), "tool call refusé (tool non déclaré pour cet appel)", {"call_id", links.call_id},
           {"tool", call.name});
  reply_refusal(links, call, "tool non déclaré pour cet appel");
}

Task<> run_proxy_tool(SessionLinks links, ProxyToolClient client, server::ToolCall call, Permits /*held*/) {
  const Dialect& dialect = *links.dialect;
  const Instant start = runtime::now();
  const Json arguments = arguments_of(call);
  auto answer = co_await client.execute_proxy_tool(links.call_id, call.name, arguments);
  if (!answer) {
    LOG_WARN(links.log_target(), fmt::format("exécution tool proxy échouée; erreur réinjectée à {}", dialect.name),
             {"call_id", links.call_id}, {"tool", call.name}, {"error", answer.error()});
  }
  const Json result = answer ? std::move(*answer) : error_result(answer.error().to_string());

  // The tool has had its effect, so it goes on record before any wait at which the session's end could abort this.
  links.tool_log->push(call.name, arguments, result, base::whole_millis(runtime::now() - start));

  co_await links.events.send(event::ToolFinished{call.id});
  if (!co_await links.writer.send(dialect.tool_reply(call.id, call.name, result))) {
    LOG_WARN(links.log_target(), "réponse tool non délivrée (websocket fermé)", {"call_id", links.call_id},
             {"tool", call.name});
  } else if (dialect.prompt_after_tool) {
    co_await links.writer.send(dialect.prompt(""));
  }
}

}  // namespace

void ProxyTools::start(const SessionLinks& links, server::ToolCall call) {
  if (std::ranges::count(declared_, call.name) == 0) {
    refuse_undeclared_tool(links, call);
    return;
  }
  auto call_permit = budget_.try_acquire();
  if (!call_permit) {
    refuse_tool_call(links, call, "trop d'appels d'outils simultanés pour cet appel");
    return;
  }
  auto process_permit = process_budget().try_acquire();
  if (!process_permit) {
    refuse_tool_call(links, call, "trop d'appels d'outils simultanés (process saturé)");
    return;
  }
  Permits permits{std::move(*call_permit), std::move(*process_permit)};
  tasks_.add(runtime::spawn(run_proxy_tool(links, client_, std::move(call), std::move(permits))));
}

}  // namespace kelvaron::ai
