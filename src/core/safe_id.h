#pragma once

#include <string>
#include <string_view>

namespace kelvaron::core {

/// Whether an identifier from outside can serve as one path component: 1 to 128 of A-Z, a-z, 0-9, ".", "_" and "-",
/// not starting with "." and without "..".
[[nodiscard]] bool is_safe_id(std::string_view id);

/// The id when it is safe, else "rec-" and its hash. Recordings on disk are found by this name, so it must not change.
[[nodiscard]] std::string safe_id_or_hash(std::string_view id);

/// Percent-encodes one segment of a URL path. A name made only of dots is encoded too, so that it cannot climb.
[[nodiscard]] std::string encode_path_component(std::string_view name);

}  // namespace kelvaron::core
