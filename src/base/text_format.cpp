/*
 * Turns names, numbers, addresses, error codes and times into text. The two name functions decode
 * UTF-8 through QString, walk the result by code point and share one escaper, differing in the
 * quote they hand it. The other functions stand alone, and nothing here keeps state between calls.
 */
#include "base/text_format.h"

#include <fmt/format.h>

#include <QChar>
#include <QList>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace tessara::text {
namespace {

// The plain space is let through first because its category, Separator_Space, is refused below, as
// it is for U+00A0.
bool is_printable(char32_t c) {
  if (c == U' ') {
    return true;
  }
  switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Separator_Space:
      return false;
    default:
      return true;
  }
}

void append_utf8(std::string& out, char32_t c) {
  const QString one = QString::fromUcs4(&c, 1);
  out += one.toStdString();
}

// Appends `c` with backslash, tab, line feed, carriage return and every non-printable character
// escaped; `quote` (if not 0) is escaped too.
void append_escaped(std::string& out, char32_t c, char quote) {
  // Doubling the backslash keeps escapes unambiguous: a line feed becomes one backslash and n,
  // while a backslash followed by n in the name becomes two backslashes and n.
  if (c == U'\\') {
    out += "\\\\";
  } else if (quote != 0 && c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (c == U'\t') {
    out += "\\t";
  } else if (c == U'\n') {
    out += "\\n";
  } else if (c == U'\r') {
    out += "\\r";
  } else if (c < 0x80 && c >= 0x20 && c != 0x7f) {
    // Plain ASCII is copied here without a category lookup or a QString conversion.
    out.push_back(static_cast<char>(c));
  } else if (is_printable(c)) {
    append_utf8(out, c);
  } else if (c < 0x100) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

QString from_utf8(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace

std::string quote_name(std::string_view utf8) {
  const QString name = from_utf8(utf8);
  const bool has_single = name.contains(u'\'');
  const bool has_double = name.contains(u'"');
  // A name with both kinds of quote stays in single quotes; its single quotes are then escaped and
  // its double quotes are not.
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back(quote);
  for (const char32_t c : name.toUcs4()) {
    append_escaped(out, c, quote);
  }
  out.push_back(quote);
  return out;
}

std::string visible_name(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t c : from_utf8(utf8).toUcs4()) {
    append_escaped(out, c, 0);
  }
  return out;
}

std::string shortest_real(double value) {
  std::string text = fmt::format("{}", value);
  // 3.0 is formatted as "3" and needs the suffix. Exponent forms such as 1e+20 are caught by the
  // 'e', and "nan" and "inf" by the 'n', so they stay as they are.
  if (text.find_first_of(".eEn") == std::string::npos) {
    text += ".0";
  }
  return text;
}

std::string dotted_quad(std::uint32_t address) {
  char text[16];
  char* out = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (address >> shift) & 0xffU;
    if (octet >= 100) {
      *out++ = static_cast<char>('0' + octet / 100);
    }
    // Tests the whole octet rather than its tens digit, so 105 keeps its middle zero.
    if (octet >= 10) {
      *out++ = static_cast<char>('0' + octet / 10 % 10);
    }
    *out++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) {
      *out++ = '.';
    }
  }
  return std::string(text, out);
}

namespace {
// strerror_r comes in two shapes: the GNU one returns the text (which may or may not be in the
// buffer), the POSIX one returns 0 and fills the buffer.
[[maybe_unused]] const char* error_text_of(const char* text, const char* /*buffer*/) {
  return text;
}
[[maybe_unused]] const char* error_text_of(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
}  // namespace

std::string error_text(int number) {
  char buffer[256] = {};
  // The return type of strerror_r selects the matching overload at compile time, so no platform
  // check is needed.
  const char* text = error_text_of(::strerror_r(number, buffer, sizeof buffer), buffer);
  if (text == nullptr || *text == '\0') {
    return fmt::format("error {}", number);
  }
  return text;
}

std::string number_ranges(std::vector<int> numbers) {
  std::sort(numbers.begin(), numbers.end());
  // std::unique drops only adjacent duplicates, hence the sort first. The run search below relies
  // on distinct, ascending values.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::string out;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t end = i + 1;  // one past the run that starts at i
    while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) {
      ++end;
    }
    if (!out.empty()) {
      out += ", ";
    }
    if (end - i >= 3) {
      out += fmt::format("{}\u2013{}", numbers[i], numbers[end - 1]);
      i = end;
    } else {
      // Only one number is written even when the run has two; the next pass writes the other,
      // giving "1, 2".
      out += std::to_string(numbers[i]);
      ++i;
    }
  }
  return out;
}

std::string iso8601_utc(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    seconds = 0;
  }
  auto whole = static_cast<std::time_t>(seconds);
  auto millis = static_cast<int>(std::llround((seconds - static_cast<double>(whole)) * 1000.0));
  // Rounding can reach a full second: 5.9996 gives 1000 ms, which is carried over to become 6.000.
  if (millis >= 1000) {
    ++whole;
    millis -= 1000;
  }
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

}  // namespace tessara::text
