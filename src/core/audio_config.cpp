#include "core/audio_config.h"

namespace kelvaron::core {

const base::JsonRecord& AudioConfig::json_record() {
  using base::json_member;
  static const base::JsonRecord record{"AudioConfig",
                                       {
                                           json_member<&AudioConfig::background_noise>("background_noise").defaulted(),
                                           json_member<&AudioConfig::background_gain>("background_gain").defaulted(),
                                           json_member<&AudioConfig::activity_noise>("activity_noise").defaulted(),
                                           json_member<&AudioConfig::activity_gain>("activity_gain").defaulted(),
                                       }};
  return record;
}

}  // namespace kelvaron::core
