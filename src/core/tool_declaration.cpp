#include "core/tool_declaration.h"

namespace kelvaron::core {

const base::JsonRecord& ToolDeclaration::json_record() {
  using base::json_member;
  static const base::JsonRecord record{"ToolDeclaration",
                                       {
                                           json_member<&ToolDeclaration::name>("name"),
                                           json_member<&ToolDeclaration::description>("description").defaulted(),
                                           json_member<&ToolDeclaration::parameters>("parameters")
                                               .defaulted()
                                               .also_named("inputSchema")
                                               .also_named("input_schema"),
                                       }};
  return record;
}

}  // namespace kelvaron::core
