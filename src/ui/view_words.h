#pragma once

// The stream store's words and colours as the widgets take them: every view reads a state's word
// and colour through these, from the one table of monitor/analysis_types.cpp.

#include <QColor>
#include <QString>
#include <string_view>

#include "monitor/analysis_types.h"

namespace tessara {

inline QString view_word(std::string_view word) {
  return QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
}

inline QString state_word(analysis::StreamState state) {
  return view_word(analysis::label(state));
}

inline QString state_word(analysis::Winning winning) {
  return view_word(analysis::label(winning));
}

inline QColor rgb_colour(std::uint32_t rgb) {
  return QColor::fromRgb(static_cast<QRgb>(rgb & 0xffffffU));
}

inline QColor state_colour(analysis::StreamState state) {
  return rgb_colour(analysis::colour_of(state));
}

inline QColor state_colour(analysis::Winning winning) {
  return rgb_colour(analysis::colour_of(winning));
}

inline QColor source_colour(const Cid& cid) {
  return rgb_colour(analysis::source_colour(cid));
}

}  // namespace tessara
