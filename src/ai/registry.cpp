#include "ai/registry.h"

#include "base/text.h"

namespace kelvaron::ai {

std::shared_ptr<const AiBackend> AiBackendRegistry::resolve(std::optional<std::string_view> name) const {
  const auto asked = base::non_blank(name);
  if (!asked && !default_name_) return nullptr;
  const auto found = backends_.find(asked ? base::to_lower(*asked) : *default_name_);
  return found == backends_.end() ? nullptr : found->second;
}

std::vector<std::string> AiBackendRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(backends_.size());
  for (const auto& [name, backend] : backends_) names.push_back(name);
  return names;
}

AiBackendRegistryBuilder& AiBackendRegistryBuilder::register_backend(std::string_view name,
                                                                     std::shared_ptr<const AiBackend> backend) {
  draft_.backends_[base::to_lower(name)] = std::move(backend);
  return *this;
}

AiBackendRegistryBuilder& AiBackendRegistryBuilder::default_backend(std::string name) {
  draft_.default_name_ = std::move(name);
  return *this;
}

std::shared_ptr<const AiBackendRegistry> AiBackendRegistryBuilder::build() const {
  auto registry = std::make_shared<AiBackendRegistry>(draft_);
  const auto& backends = registry->backends_;
  auto& name = registry->default_name_;
  if (!name || !backends.contains(*name)) {
    name = backends.size() == 1 ? std::optional(backends.begin()->first) : std::nullopt;
  }
  return registry;
}

}  // namespace kelvaron::ai
