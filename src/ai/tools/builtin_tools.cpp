#include "ai/tools/builtin_tools.h"

#include <algorithm>

#include "ai/engine/ending.h"
#include "ai/tools/arguments.h"
#include "base/log.h"
#include "core/call_stats.h"
#include "runtime/spawn.h"

namespace kelvaron::ai {
namespace {

constexpr std::string_view end_call = "end_call";
constexpr std::string_view transfer_call = "transfer_call";

Json schema_of_one_text(const std::string& name, std::string_view description) {
  Json schema;
  schema["type"] = "object";
  schema["properties"][name] = {{"type", "string"}, {"description", description}};
  return schema;
}

core::ToolDeclaration end_call_declaration() {
  return {std::string(end_call),
          "Termine l'appel téléphonique. À appeler quand la conversation est terminée (au revoir échangés) ou quand "
          "l'interlocuteur demande de raccrocher. Prononce ta phrase de clôture AVANT d'appeler cet outil.",
          schema_of_one_text("reason", "Raison facultative de la fin de l'appel")};
}

core::ToolDeclaration transfer_call_declaration() {
  Json schema = schema_of_one_text("destination", "Numéro de téléphone E.164 ou URI SIP cible du transfert");
  schema["required"].push_back("destination");
  return {std::string(transfer_call),
          "Transfère l'appel téléphonique vers un autre numéro ou destinataire (blind transfer). Prononce ta phrase "
          "d'annonce du transfert AVANT d'appeler cet outil.",
          std::move(schema)};
}

bool transfers_enabled(const AiSessionRequest& request) {
  return request.transfer && request.transfer->enabled;
}

/// As the agent wrote it.
std::string destination_in(const Json& arguments) {
  const auto member = arguments.find("destination");
  if (member == arguments.end() || !member->is_string()) return {};
  return member->get_ref<const std::string&>();
}

/// The policy reads the destination whole, as written, so that a character which reorders or breaks what a log or a
/// header shows is malformed wherever it stands, its ends included.
Result<std::string, core::TransferRefusal> checked_destination(const std::optional<core::TransferPolicy>& policy,
                                                               std::string_view written) {
  if (!policy) return fail(core::TransferRefusal::NotAllowed);
  return policy->check(written);
}

Task<> deliver_reply(SessionLinks links, std::string tool, std::string reply) {
  if (co_await links.writer.send(std::move(reply))) co_return;
  LOG_WARN(links.log_target(), "réponse tool built-in non délivrée (websocket fermé)", {"call_id", links.call_id},
           {"tool", tool});
}

/// What the agent is told of a transfer refused for URI headers, so that it can ask again for the party alone.
constexpr std::string_view uri_headers_refusal =
    "destination refusée : pas d'en-têtes d'URI ('?') dans un transfert ; donne le numéro ou l'URI SIP seuls";

void answer_with(const SessionLinks& links, const server::ToolCall& call, const Json& arguments, Json result) {
  runtime::spawn(deliver_reply(links, call.name, links.dialect->tool_reply(call.id, call.name, result)));
  links.tool_log->push(call.name, arguments, result, 0);
  links.events.try_send(event::ToolFinished{call.id});
}

void answer(const SessionLinks& links, const server::ToolCall& call, const Json& arguments, std::string_view status) {
  answer_with(links, call, arguments, Json{{"status", status}});
}

}  // namespace

std::vector<core::ToolDeclaration> builtin_declarations(const AiSessionRequest& request) {
  std::vector<core::ToolDeclaration> tools;
  for (const std::string& name : request.builtin_tools) {
    if (name == end_call) tools.push_back(end_call_declaration());
    if (name == transfer_call && transfers_enabled(request)) tools.push_back(transfer_call_declaration());
  }
  return tools;
}

BuiltinTools::BuiltinTools(const AiSessionRequest& request) : names_(request.builtin_tools) {
  if (!transfers_enabled(request)) return;
  transfer_limit_ = request.transfer->max_per_call;
  if (auto policy = core::TransferPolicy::from_config(*request.transfer, request.dial_hosts))
    transfer_policy_ = std::move(*policy);
}

bool BuiltinTools::handles(std::string_view name) const {
  return std::ranges::find(names_, name) != names_.end();
}

void BuiltinTools::run(const SessionLinks& links, const server::ToolCall& call) {
  const Json arguments = arguments_of(call);
  if (call.name == transfer_call) {
    transfer(links, call, arguments);
    return;
  }
  answer(links, call, arguments, "ok");
  if (call.name == end_call && !std::exchange(draining_, true)) {
    start_drain(links, {.kind = ReleaseReason::Kind::AgentTool});
  }
}

void BuiltinTools::transfer(const SessionLinks& links, const server::ToolCall& call, const Json& arguments) {
  const std::string destination = destination_in(arguments);
  Result<std::string, core::TransferRefusal> checked = checked_destination(transfer_policy_, destination);
  if (draining_ || transfers_accepted_ >= transfer_limit_ || !checked) {
    const bool headers = !checked && checked.error() == core::TransferRefusal::UriHeaders;
    core::CallStats::global().transfers_denied.add();
    answer_with(links, call, arguments,
                headers ? Json{{"status", "denied"}, {"error", uri_headers_refusal}} : Json{{"status", "denied"}});
    LOG_WARN(links.log_target(), "transfer_call denied by policy, max_per_call, or active drain",
             {"call_id", links.call_id}, {"destination", destination}, {"count", transfers_accepted_},
             {"max", transfer_limit_}, {"draining", draining_},
             {"refused", headers ? std::optional("URI headers") : std::nullopt});
    return;
  }
  ++transfers_accepted_;
  draining_ = true;
  core::CallStats::global().transfers_initiated.add();
  answer(links, call, arguments, "ok");
  // What the policy matched goes on, so that no other spelling of the destination reaches the REFER.
  start_drain(links, {ReleaseReason::Kind::Transferred, std::move(*checked)});
}

}  // namespace kelvaron::ai
