#include "base/text_format.h"

#include <fmt/format.h>

#include <QChar>
#include <QList>
#include <QString>

namespace tessara::text {
namespace {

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

}  // namespace

std::string quote_name(std::string_view utf8) {
  const QString name = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  const bool has_single = name.contains(u'\'');
  const bool has_double = name.contains(u'"');
  const char quote = (has_single && !has_double) ? '"' : '\'';

  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back(quote);
  for (const char32_t c : name.toUcs4()) {
    if (c == U'\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x80 && c >= 0x20 && c != 0x7f) {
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
  out.push_back(quote);
  return out;
}

std::string shortest_real(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) {
    text += ".0";
  }
  return text;
}

}  // namespace tessara::text
