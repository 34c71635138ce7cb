/*
 * Pins the exact text produced by the formatting helpers: names quoted or escaped for display,
 * real numbers, IPv4 addresses, lists of numbers and system error messages. Nearly every check
 * compares whole strings, so a change in a single escape, dash or digit shows up. The quoting
 * cases run as one parameterized test each, the others as tables or plain lists of expectations.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/text_format.h"

namespace tessara::text {
namespace {

struct QuoteCase {
  const char* what;
  std::string name;
  std::string quoted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QuoteCase. A failure then names the case instead of dumping its bytes.
void PrintTo(const QuoteCase& c, std::ostream* out) {
  *out << c.what;
}

class QuoteName : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteName, WritesTheLiteral) {
  EXPECT_EQ(quote_name(GetParam().name), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Names, QuoteName,
    testing::Values(QuoteCase{"empty", "", "''"}, QuoteCase{"plain", "Console 1", "'Console 1'"},
                    QuoteCase{"single quote picks double quotes", "Bob's desk", "\"Bob's desk\""},
                    QuoteCase{"both quotes keep single and escape it", "say \"hi\" it's",
                              "'say \"hi\" it\\'s'"},
                    QuoteCase{"double quote alone", "a\"b", "'a\"b'"},
                    QuoteCase{"backslash doubled", "a\\b", "'a\\\\b'"},
                    QuoteCase{"tab newline return", "a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
                    QuoteCase{"other C0 and DEL", std::string("\x01\x1f\x7f", 3),
                              "'\\x01\\x1f\\x7f'"},
                    QuoteCase{"NUL", std::string("a\0b", 3), "'a\\x00b'"},
                    QuoteCase{"no-break space (Zs)", "a\u00a0b", "'a\\xa0b'"},
                    QuoteCase{"soft hyphen (Cf)", "\u00ad", "'\\xad'"},
                    QuoteCase{"C1 control", "\u0085", "'\\x85'"},
                    QuoteCase{"zero width space (Cf)", "\u200b", "'\\u200b'"},
                    QuoteCase{"line separator (Zl)", "\u2028", "'\\u2028'"},
                    QuoteCase{"paragraph separator (Zp)", "\u2029", "'\\u2029'"},
                    QuoteCase{"ideographic space (Zs)", "\u3000", "'\\u3000'"},
                    QuoteCase{"private use (Co)", "\ue000", "'\\ue000'"},
                    QuoteCase{"unassigned (Cn)", "\U0010ffff", "'\\U0010ffff'"},
                    QuoteCase{"language tag (Cf, astral)", "\U000e0001", "'\\U000e0001'"},
                    QuoteCase{"letters beyond ASCII as they are", "Bühne 照明", "'Bühne 照明'"},
                    QuoteCase{"astral symbol as it is", "\U0001f600", "'\U0001f600'"},
                    QuoteCase{"invalid UTF-8 reads as replacement", "a\xff", "'a\ufffd'"}),
    [](const testing::TestParamInfo<QuoteCase>& info) {
      // Test names may hold just letters, digits and underscores, so the index is used; the
      // descriptions contain spaces.
      return "case" + std::to_string(info.index);
    });

// Unlike quote_name, this leaves both kinds of quote alone. Backslashes are still doubled, so a
// name that really contains a backslash and an n cannot be mistaken for an escaped line break. For
// a terminal sequence, escaping the ESC character is enough; the "[31m" after it stays as ordinary
// text.
TEST(VisibleName, EscapesWhatCouldFakeTheScreenAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Console 1", "Console 1"},
      {"Bob's \"desk\"", "Bob's \"desk\""},  // quotes stay: there are none around it
      {"C:\\show", "C:\\\\show"},
      {"Desk\n10.0.0.5\r\t", "Desk\\n10.0.0.5\\r\\t"},
      {"\u202eexe.txt\u202c", "\\u202eexe.txt\\u202c"},                // directional overrides
      {"\u2066a\u2069\u200e\u200f", "\\u2066a\\u2069\\u200e\\u200f"},  // isolates, marks
      {"De\u200bsk\ufeff\u2060", "De\\u200bsk\\ufeff\\u2060"},         // zero-width characters
      {"\x1b[31m\x7f\u0085", "\\x1b[31m\\x7f\\x85"},
      {"a\u2028b\u00a0c", "a\\u2028b\\xa0c"},
      {"Bühne 照明 \U0001f600", "Bühne 照明 \U0001f600"},
      {"a\xff", "a\ufffd"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(visible_name(name), shown) << name;
  }
}

TEST(ShortestReal, RoundTripsWithAFractionDigit) {
  // The shortest digits for 3.0 are just "3", so a ".0" has to be added to keep it readable as a
  // real.
  EXPECT_EQ(shortest_real(3.0), "3.0");
  EXPECT_EQ(shortest_real(2.5), "2.5");
  EXPECT_EQ(shortest_real(10.0), "10.0");
  EXPECT_EQ(shortest_real(2.1), "2.1");
  // This sum is not the double nearest to 0.3, so it takes all 17 digits to read back as the same
  // value.
  EXPECT_EQ(shortest_real(0.1 + 0.2), "0.30000000000000004");
}

}  // namespace
TEST(DottedQuad, WritesEveryOctetWidth) {
  EXPECT_EQ(dotted_quad(0x00000000), "0.0.0.0");
  EXPECT_EQ(dotted_quad(0x0a000001), "10.0.0.1");
  EXPECT_EQ(dotted_quad(0x7f000001), "127.0.0.1");
  // The number is in host order with the first octet on top: c0, a8, 63, 0a give 192, 168, 99, 10.
  EXPECT_EQ(dotted_quad(0xc0a8630a), "192.168.99.10");
  EXPECT_EQ(dotted_quad(0xeffffa64), "239.255.250.100");
  EXPECT_EQ(dotted_quad(0xffffffff), "255.255.255.255");
}

// Input may be unsorted and hold duplicates: in the longest case 33 comes twice, yet 30 to 33
// forms one range, and the missing 34 starts another at 35. A run of two, such as 30 and 31, stays
// a list. Ranges are joined with an en dash, not a hyphen.
TEST(NumberRanges, CollapsesRunsOfThreeOrMore) {
  const std::pair<std::vector<int>, std::string> cases[] = {
      {{}, ""},
      {{7}, "7"},
      {{30, 31}, "30, 31"},
      {{33, 31, 30, 32}, "30\u201333"},
      {{1, 5, 30, 31, 32, 33, 35, 36, 37, 33}, "1, 5, 30\u201333, 35\u201337"},
      {{63999, 63998, 63997, 1}, "1, 63997\u201363999"},
  };
  for (const auto& [numbers, text] : cases) {
    EXPECT_EQ(number_ranges(numbers), text);
  }
}

// strerror_r's two shapes differ in where the text ends up; taking the wrong one gives an empty
// or garbled message.
TEST(ErrorText, DescribesKnownAndUnknownNumbers) {
  EXPECT_EQ(error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(error_text(EACCES), "Permission denied");
  // A number the system does not know must still give a message containing that number.
  const std::string unknown = error_text(98765);
  EXPECT_NE(unknown.find("98765"), std::string::npos) << unknown;
}

}  // namespace tessara::text
