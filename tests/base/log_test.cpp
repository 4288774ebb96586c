#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/file.h"
#include "base/log_writer.h"
#include "base/text.h"
#include "base/utf8.h"
#include "support/log_capture.h"
#include "support/runtime_test.h"

namespace kelvaron::base {
namespace {

using testing::EndsWith;

TEST(LogFilter, TheLongestPrefixDecidesAndAPinnedTargetStays) {
  LogFilter filter = LogFilter::parse("warn, a::b=TRACE,a=debug,c::d=trace").value();
  filter.pin("c", LogLevel::Info);
  EXPECT_EQ(filter.level_of("a::b::c"), LogLevel::Trace);
  EXPECT_EQ(filter.level_of("a::x"), LogLevel::Debug);
  EXPECT_EQ(filter.level_of("c::d"), LogLevel::Info);
  EXPECT_EQ(filter.level_of("z"), LogLevel::Warn);
  for (const char* bad : {"", " , ,", "loud", "a=loud", "info,a=loud"}) EXPECT_FALSE(LogFilter::parse(bad)) << bad;
}

TEST(Log, AFieldCannotForgeALine) {
  const test::LogCapture log;
  LOG_WARN("target", "message", {"caller", "a\r\nERROR \x1b[0m\xff"}, {"absent", std::optional<int>()}, {"count", 3});
  EXPECT_THAT(log.text(), EndsWith("Z  WARN target: message caller=a\\r\\nERROR \\u{1b}[0m\ufffd count=3\n"));
  // Nor reorder or break what a reader sees of it.
  LOG_WARN("target", "message", {"destination", "+33\u202e1\u200f\u061c\u2028\u0085é"});
  EXPECT_THAT(log.text(), EndsWith("destination=+33\\u{202e}1\\u{200f}\\u{61c}\\u{2028}\\u{85}é\n"));
  // Nor hide a character in a name: every format character is shown for what it is, and an emoji's joiner too.
  LOG_WARN("target", "message", {"host", "\ufeff127.0.0.1\u00ad\u180e\u200b\u200c\u200d\u2060\u2064\U000e0001"});
  EXPECT_THAT(log.text(), EndsWith("host=\\u{feff}127.0.0.1\\u{ad}\\u{180e}\\u{200b}\\u{200c}\\u{200d}\\u{2060}"
                                   "\\u{2064}\\u{e0001}\n"));
  std::string every_format_character;
  for (char32_t c = 0; c <= 0x10ffff; ++c) {
    if (is_format_character(c)) append_character(every_format_character, c);
  }
  LOG_WARN("target", "message", {"text", every_format_character});
  EXPECT_FALSE(has_format_character(log.text()));
  EXPECT_THAT(log.text(), EndsWith("\\u{e007e}\\u{e007f}\n"));
}

TEST(Log, AFilteredEventEvaluatesNothing) {
  const test::LogCapture log(LogFilter::parse("info,other=trace").value());
  int evaluated = 0;
  LOG_DEBUG("target", "message", {"field", ++evaluated});
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(log.text(), "");
}

TEST(LogWriter, DropsTheNewestLinesInsteadOfWaitingForAStuckOutput) {
  std::array<int, 2> ends{};
  ASSERT_EQ(pipe(ends.data()), 0);
  const FileDescriptor reading(ends[0]);
  FileDescriptor writing(ends[1]);
  const std::string filler(100'000, '.');  // More than the pipe holds.
  std::string output;
  std::jthread reader;
  {
    LogWriter writer(writing.get(), 2);
    // Once the pipe is full, the first line is being written and nothing else leaves: two lines wait, and the rest go.
    writer.write("first" + filler);
    const int pipe_size = fcntl(reading.get(), F_GETPIPE_SZ);
    ASSERT_TRUE(test::eventually([&] {
      int waiting = 0;
      return ioctl(reading.get(), FIONREAD, &waiting) == 0 && waiting >= pipe_size;
    }));
    for (const char* name : {"b", "c", "d", "last"}) writer.write(name + filler);
    reader = std::jthread([&] {
      std::array<char, 4096> buffer{};
      while (const ssize_t count = read(reading.get(), buffer.data(), buffer.size()))
        output.append(buffer.data(), count);
    });
  }
  writing = {};
  reader.join();
  EXPECT_TRUE(output.starts_with("first" + filler + "b" + filler));
  EXPECT_FALSE(output.contains("last"));
}

}  // namespace
}  // namespace kelvaron::base
