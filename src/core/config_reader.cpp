#include "core/config_reader.h"

#include <algorithm>
#include <sstream>

#include <fmt/ranges.h>

namespace kelvaron::core {
namespace {

// A date or a time written without quotes counts as text.
std::optional<std::string> text_of(const toml::node& node) {
  if (node.is_string()) return node.as_string()->get();
  if (!node.is_date() && !node.is_time() && !node.is_date_time()) return std::nullopt;
  std::ostringstream text;
  text << toml::node_view(node);
  return text.str();
}

std::string describe(const toml::node& node) {
  if (node.is_integer()) return fmt::format("integer `{}`", node.as_integer()->get());
  if (node.is_floating_point()) return fmt::format("floating point `{}`", node.as_floating_point()->get());
  if (node.is_boolean()) return fmt::format("boolean `{}`", node.as_boolean()->get());
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return R"(string "***")";
}

// The key, with each of its error texts passed through `reword`.
TomlKey reworded(TomlKey key, void (*reword)(std::string&)) {
  key.read = [read = std::move(key.read), reword](const toml::node& node) -> Result<> {
    const auto result = read(node);
    if (result) return {};
    std::string text = result.error().to_string();
    reword(text);
    return fail(base::Error(std::move(text)));
  };
  return key;
}

}  // namespace

TomlKey TomlKey::required() const {
  TomlKey key = *this;
  key.is_required = true;
  return key;
}

TomlKey TomlKey::secret() const {
  return reworded(*this, [](std::string& text) {
    if (const size_t open = text.find('`'); open != std::string::npos)
      text.replace(open, text.rfind('`') - open, "`***");
  });
}

TomlKey TomlKey::count() const {
  return reworded(*this, [](std::string& text) { text.replace(text.rfind("u64"), 3, "usize"); });
}

Result<> read_record(const toml::node& node, std::string_view record_name, const std::vector<TomlKey>& keys) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return fail(invalid_type(node, fmt::format("struct {}", record_name)));
  for (const auto& [name, value] : *table) {
    const auto key = std::ranges::find(keys, name.str(), &TomlKey::name);
    if (key != keys.end()) TRY(key->read(value));
  }
  for (const TomlKey& key : keys) {
    if (key.is_required && !table->contains(key.name)) return fail(missing_field(key.name));
  }
  return {};
}

Result<size_t> read_variant(const toml::node& node, std::string_view expected,
                            std::initializer_list<std::string_view> names) {
  const auto name = text_of(node);
  if (!name) return fail(invalid_type(node, expected));
  const auto* const found = std::ranges::find(names, *name);
  if (found != names.end()) return static_cast<size_t>(found - names.begin());
  const std::string_view* const last = names.end() - 1;
  if (names.size() == 2) {
    return fail(base::Error(fmt::format("unknown variant `{}`, expected `{}` or `{}`", *name, *names.begin(), *last)));
  }
  return fail(base::Error(fmt::format("unknown variant `{}`, expected one of `{}`", *name, fmt::join(names, "`, `"))));
}

base::Error invalid_type(const toml::node& found, std::string_view expected) {
  return base::Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

base::Error missing_field(std::string_view name) {
  return base::Error(fmt::format("missing field `{}`", name));
}

template <>
Result<> TomlReader<std::string>::read(const toml::node& node, std::string& value) {
  auto text = text_of(node);
  if (!text) return fail(invalid_type(node, "a string"));
  value = *std::move(text);
  return {};
}

template <>
Result<> TomlReader<bool>::read(const toml::node& node, bool& value) {
  if (!node.is_boolean()) return fail(invalid_type(node, "a boolean"));
  value = node.as_boolean()->get();
  return {};
}

}  // namespace kelvaron::core
