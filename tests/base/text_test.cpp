#include "base/text.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/encoding.h"
#include "base/result.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kelvaron::base {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\u00a0\t é à\u3000\r\n"), "é à");
  EXPECT_EQ(trim(" \n"), "");
  EXPECT_EQ(trim("\xa0x\x85"), "\xa0x\x85");
}

TEST(Text, ParsesOnlyWholeIntegersInRange) {
  EXPECT_EQ(parse_integer<uint16_t>("+65535"), 65535);
  for (const char* bad : {"", "+", "65536", "-1", " 1", "1 ", "1x", "+-1"}) {
    EXPECT_EQ(parse_integer<uint16_t>(bad), std::nullopt) << bad;
  }
}

TEST(Utf8, ReplacesWhatIsMalformed) {
  EXPECT_EQ(to_valid_utf8("aé€😀"), "aé€😀");
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(bad)));
  }
  EXPECT_EQ(to_valid_utf8("a\xe2\x82z"), "a\ufffdz");
}

TEST(Utf8, NeverCutsInsideACharacter) {
  EXPECT_EQ(truncate_bytes("a€b", 3), "a");
  EXPECT_EQ(truncate_bytes("a€b", 4), "a€");
  EXPECT_EQ(truncate_characters("é€b", 2), "é€");
}

// The edges of the runs, each side: a lookup that is off by one lets the first or last of a run through.
TEST(Utf8, FormatCharactersAreTheirCategoryWhole) {
  for (const char32_t format :
       {0x00ad, 0x0600, 0x0605, 0x061c, 0x180e,  0x200b,  0x200d,  0x200f,  0x202e,  0x2060,  0x2064,
        0x2066, 0x206f, 0xfeff, 0xfffb, 0x110bd, 0x13430, 0x1343f, 0x1d17a, 0xe0001, 0xe0020, 0xe007f}) {
    EXPECT_TRUE(is_format_character(format)) << std::hex << static_cast<uint32_t>(format);
  }
  // Controls, separators, spaces, symbols, marks and unassigned code points beside them are not.
  for (const char32_t other : {0x0000, 0x0041, 0x0085, 0x00ac, 0x00ae, 0x05ff, 0x0606, 0x200a, 0x2010, 0x2028, 0x2065,
                               0x2070, 0xfefe, 0xff10, 0xfffc, 0x13440, 0xe0000, 0xe0080, 0x10ffff}) {
    EXPECT_FALSE(is_format_character(other)) << std::hex << static_cast<uint32_t>(other);
  }
  int count = 0;
  for (char32_t c = 0; c <= 0x10ffff; ++c) count += is_format_character(c) ? 1 : 0;
  EXPECT_EQ(count, 170);
}

TEST(Encoding, Base64RoundTripsAndRefusesLooseForms) {
  for (const auto& [plain, encoded] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  std::string every_byte(256, '\0');
  std::iota(every_byte.begin(), every_byte.end(), '\0');
  EXPECT_EQ(base64_decode(base64_encode(as_bytes(every_byte))), every_byte);
  std::string url_safe = "x";
  append_base64(url_safe, std::array<uint8_t, 4>{0xfb, 0xef, 0xff, 0xfe}, Base64Alphabet::UrlSafe);
  EXPECT_EQ(url_safe, "x--___g==");
  for (const char* bad :
       {"Zg", "Zg=a", "Z===", "Zg==Zg==", "    Zg==", "Zm9v\n\n\n\n", "Zm9*", "Zm9v----", "Zh==", "Zm9="}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Encoding, PercentCoding) {
  EXPECT_EQ(percent_encode("m&x=y/é~", "/"), "m%26x%3Dy/%C3%A9~");
  EXPECT_EQ(percent_decode("%c3%A9%zz%+1%4"), "é%zz%+1%4");
  EXPECT_EQ(percent_decode("a%41"), "aA");
}

TEST(Time, OutsideDurationsSaturate) {
  EXPECT_EQ(saturating_seconds(UINT64_MAX), Duration::max());
  EXPECT_EQ(saturating_add(Instant(1s), Duration::max()), Instant::max());
  EXPECT_EQ(format_utc(UtcTime::max()), "9999-12-31T23:59:59");
  EXPECT_EQ(format_utc(UtcTime::min()), "0000-01-01T00:00:00");
}

TEST(Time, Texts) {
  EXPECT_EQ(duration_text(10s), "10s");
  EXPECT_EQ(duration_text(4250ms), "4.25s");
  EXPECT_EQ(duration_text(1500ns), "1.5µs");
  EXPECT_EQ(parse_utc("2024-02-29T12:00:01"), UtcTime(1709208001s));
  for (const char* bad : {"2023-02-29T12:00:01", "2024-02-29 12:00:01", "2024-02-29T24:00:00", "2024"}) {
    EXPECT_EQ(parse_utc(bad), std::nullopt) << bad;
  }
}

TEST(Error, ReportNumbersTheCausesOnlyWhenThereAreSeveral) {
  const Error root("root");
  EXPECT_EQ(root.report(), "root");
  EXPECT_EQ(root.context("top").report(), "top\n\nCaused by:\n    root");
  EXPECT_EQ(with_context("top", root.context("middle")).report(), "top\n\nCaused by:\n    0: middle\n    1: root");
}

}  // namespace
}  // namespace kelvaron::base
