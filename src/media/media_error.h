#pragma once

#include <string>

#include "base/result.h"
#include "core/config_loader.h"
#include "net/address.h"

namespace kelvaron::media {

class MediaError {
 public:
  enum class Kind { PortsExhausted, Bind, Recording };

  static MediaError ports_exhausted(core::PortRange range) {
    return {Kind::PortsExhausted, fmt::format("no RTP ports available in range {}-{}", range.start, range.end)};
  }
  static MediaError bind(const net::SocketAddress& local, const base::Error& cause) {
    return {Kind::Bind, fmt::format("bind RTP {}: {}", local, cause)};
  }
  static MediaError recording(const std::filesystem::path& path, const base::Error& cause) {
    return {Kind::Recording, fmt::format("{}: {}", path, cause)};
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& to_string() const { return text_; }

 private:
  MediaError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

template <class T = void>
using MediaResult = Result<T, MediaError>;

}  // namespace kelvaron::media
