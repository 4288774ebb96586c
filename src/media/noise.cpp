#include "media/noise.h"

#include <cmath>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "media/audio_frame.h"
#include "media/g711.h"

namespace kelvaron::media {
namespace {

constexpr std::string_view log_target = "kelvaron_media::noise";

Result<NoiseSample> load_sample(const std::string& path) {
  TRY_ASSIGN(const std::string codes, base::read_file(path));
  if (codes.empty()) return fail(base::Error("the file is empty"));
  auto sample = std::make_shared<std::vector<int16_t>>(codes.size());
  std::ranges::transform(base::as_bytes(codes), sample->begin(), G711::of(core::Codec::Pcmu).decoder());
  return sample;
}

}  // namespace

NoiseBank NoiseBank::load(const std::map<std::string, std::string>& paths) {
  NoiseBank bank;
  for (const auto& [id, path] : paths) {
    if (auto sample = load_sample(path)) {
      bank.samples_.emplace(id, *std::move(sample));
    } else {
      LOG_WARN(log_target, "failed to load noise asset; skipped", {"noise", id}, {"path", path},
               {"error", sample.error()});
    }
  }
  return bank;
}

NoiseSample NoiseBank::get(std::string_view id) const {
  if (const auto found = samples_.find(id); found != samples_.end()) return found->second;
  LOG_WARN(log_target, "unknown noise id; ignored", {"noise", id});
  return nullptr;
}

std::optional<NoiseLayer> NoiseLayer::create(NoiseSample sample, float gain) {
  if (!sample || sample->empty() || !std::isfinite(gain) || gain <= 0) return std::nullopt;
  return NoiseLayer(std::move(sample), std::min(gain, 1.0F));
}

void NoiseLayer::mix_into(std::span<int16_t> audio) {
  while (!audio.empty()) {
    const auto noise = std::span(*sample_).subspan(position_);
    const size_t count = std::min(audio.size(), noise.size());
    for (size_t i = 0; i < count; ++i) {
      audio[i] = saturate(audio[i] + static_cast<int>(gain_ * static_cast<float>(noise[i])));
    }
    audio = audio.subspan(count);
    position_ = (position_ + count) % sample_->size();
  }
}

}  // namespace kelvaron::media
