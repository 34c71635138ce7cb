#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text forms used in log lines and on screen.
namespace tessara::text {

// The name as a quoted literal: single quotes, or double quotes when it holds a single quote and
// no double quote; backslash, the quote, \t \n \r escaped; other non-printable characters
// (Unicode Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs except the space) as \xNN, \uNNNN or \UNNNNNNNN.
// Invalid UTF-8 is read as U+FFFD.
std::string quote_name(std::string_view utf8);

// The name as it may be shown on screen: the characters of quote_name's escapes (control and
// invisible or directional format characters, separators other than the space) written as the
// same escapes, and a backslash doubled, so that a name can neither add lines, turn text around
// nor hide a character. No quotes. Invalid UTF-8 is read as U+FFFD.
std::string visible_name(std::string_view utf8);

// The shortest decimal text that reads back as the same double, always with a fraction digit:
// 3.0, 2.5, 10.0.
std::string shortest_real(double value);

// An IPv4 address in dotted decimal, from its 32-bit value in host order: 10.0.0.1 for
// 0x0a000001. Made for the packet path: no locale, no formatting engine.
std::string dotted_quad(std::uint32_t address);

// The system's description of an errno value ("No such file or directory"), safe to call from
// any thread: strerror may share one buffer between threads, this does not.
std::string error_text(int number);

// Numbers as a list with runs of three or more written as ranges with an en dash, in ascending
// order, each once: "1, 2, 30–33" for {33, 1, 30, 2, 31, 32}.
std::string number_ranges(std::vector<int> numbers);

// UTC time in ISO 8601 with milliseconds: 2026-03-14T21:14:05.123Z. Not finite or negative:
// the epoch.
std::string iso8601_utc(double seconds);

}  // namespace tessara::text
