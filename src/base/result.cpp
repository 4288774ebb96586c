#include "base/result.h"

#include <system_error>

namespace kelvaron::base {

Error Error::context(std::string text) const {
  Error outer = *this;
  outer.chain_.insert(outer.chain_.begin(), std::move(text));
  return outer;
}

std::string Error::report() const {
  std::string text = chain_.front();
  if (chain_.size() > 1) text += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  for (size_t i = 1; i < chain_.size(); ++i) {
    text += numbered ? fmt::format("\n    {}: {}", i - 1, chain_[i]) : fmt::format("\n    {}", chain_[i]);
  }
  return text;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

}  // namespace kelvaron::base
