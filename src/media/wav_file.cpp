#include "media/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>

#include "media/audio_frame.h"

namespace kelvaron::media {
namespace {

static_assert(std::endian::native == std::endian::little, "the header and the samples are written as they lie");

constexpr uint32_t bytes_per_sample = sizeof(int16_t);

struct WavHeader {
  using Tag = std::array<char, 4>;

  Tag riff{'R', 'I', 'F', 'F'};
  uint32_t riff_size;  // Of all that follows.
  Tag wave{'W', 'A', 'V', 'E'};
  Tag format{'f', 'm', 't', ' '};
  uint32_t format_size = 16;
  uint16_t encoding = 1;  // Linear PCM.
  uint16_t channels = 1;
  uint32_t samples_per_second = sample_rate;
  uint32_t bytes_per_second = sample_rate * bytes_per_sample;
  uint16_t block_size = bytes_per_sample;
  uint16_t bits_per_sample = 8 * bytes_per_sample;
  Tag data{'d', 'a', 't', 'a'};
  uint32_t data_size;
};
static_assert(sizeof(WavHeader) == 44);

constexpr size_t offset_of_sample(size_t position) {
  return sizeof(WavHeader) + position * bytes_per_sample;
}

}  // namespace

Result<WavFile> WavFile::create(const std::filesystem::path& path) {
  TRY_ASSIGN(auto descriptor, base::open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
  WavFile file(std::move(descriptor));
  TRY(file.set_length(0));
  return file;
}

Result<> WavFile::write(size_t position, std::span<const int16_t> samples) const {
  return write_bytes(offset_of_sample(position), std::as_bytes(samples));
}

Result<> WavFile::set_length(size_t samples) const {
  const size_t size = offset_of_sample(samples);
  const WavHeader header{.riff_size = static_cast<uint32_t>(size - offsetof(WavHeader, wave)),
                         .data_size = static_cast<uint32_t>(size - sizeof(WavHeader))};
  TRY(write_bytes(0, std::as_bytes(std::span(&header, 1))));
  if (::ftruncate(file_.get(), static_cast<off_t>(size)) != 0) return fail(base::os_error());
  return {};
}

Result<> WavFile::write_bytes(size_t offset, std::span<const std::byte> bytes) const {
  if (::lseek(file_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(base::os_error());
  return base::write_all(file_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace kelvaron::media
