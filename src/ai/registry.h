#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/backend.h"

namespace kelvaron::ai {

/// The backends that calls can ask for, by lower-case name. Never changed once built; a new one is empty.
class AiBackendRegistry {
 public:
  /// Ignores case and surrounding blanks. No name, or a blank one, means the default; an unknown name does not.
  /// Null when there is no such backend, and the call then runs in echo mode.
  [[nodiscard]] std::shared_ptr<const AiBackend> resolve(std::optional<std::string_view> name) const;

  /// Sorted.
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] const std::optional<std::string>& default_name() const { return default_name_; }

 private:
  friend class AiBackendRegistryBuilder;

  std::optional<std::string> default_name_;
  std::map<std::string, std::shared_ptr<const AiBackend>> backends_;
};

class AiBackendRegistryBuilder {
 public:
  AiBackendRegistryBuilder& register_backend(std::string_view name, std::shared_ptr<const AiBackend> backend);
  AiBackendRegistryBuilder& default_backend(std::string name);

  /// The default is the backend of exactly the name asked for, else the only backend, else none.
  [[nodiscard]] std::shared_ptr<const AiBackendRegistry> build() const;

 private:
  AiBackendRegistry draft_;
};

}  // namespace kelvaron::ai
