#include <cstdlib>

#include "base/json_reader.h"
#include "base/text.h"

// Whatever reads as a value must also be skippable, and must survive being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvaron::base;
  const std::string_view text = as_text({data, size});
  JsonReader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (const auto value = parse_json(text)) {
    if (!skipped || parse_json(dump_json(*value)).value() != *value) std::abort();
  }
  return 0;
}
