#include "core/safe_id.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"

namespace kelvaron::core {
namespace {

constexpr size_t max_id_length = 128;

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325;
  for (const uint8_t byte : base::as_bytes(text)) hash = (hash ^ byte) * 0x100000001b3;
  return hash;
}

}  // namespace

bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_length || id.starts_with('.') || id.contains("..")) return false;
  return std::ranges::all_of(id, [](char c) { return base::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string safe_id_or_hash(std::string_view id) {
  return is_safe_id(id) ? std::string(id) : fmt::format("rec-{:016x}", fnv1a(id));
}

std::string encode_path_component(std::string_view name) {
  if (name.find_first_not_of('.') != std::string_view::npos) return base::percent_encode(name);
  std::string dots;
  for (size_t i = 0; i < name.size(); ++i) dots += "%2E";
  return dots;
}

}  // namespace kelvaron::core
