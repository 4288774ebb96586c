#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/engine/session_links.h"
#include "core/transfer_policy.h"

namespace kelvaron::ai {

/// In the order asked for. transfer_call is declared only where transfers are enabled.
[[nodiscard]] std::vector<core::ToolDeclaration> builtin_declarations(const AiSessionRequest& request);

/// The tools by which the agent of one session acts on the call itself: end_call and transfer_call. They decide and
/// answer; the call leg does the SIP work after the drain. The first to be granted settles how the call ends, so an
/// agent that says end_call after its transfer does not hang up on the caller.
class BuiltinTools {
 public:
  explicit BuiltinTools(const AiSessionRequest& request);

  [[nodiscard]] bool handles(std::string_view name) const;

  /// Never waits.
  void run(const SessionLinks& links, const server::ToolCall& call);

 private:
  void transfer(const SessionLinks& links, const server::ToolCall& call, const Json& arguments);

  std::vector<std::string> names_;
  std::optional<core::TransferPolicy> transfer_policy_;
  size_t transfer_limit_ = 0;
  size_t transfers_accepted_ = 0;
  bool draining_ = false;
};

}  // namespace kelvaron::ai
