#pragma once

#include <QRect>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "monitor/flicker_finder.h"

class QPainter;

namespace tessara {

// The flicker finder the channel grids and the universe output mark their tiles from (nullptr
// while none is armed), and how they mark them: a magenta frame round every address that has
// left its reference, and the figures in its tooltip. GUI thread only.
void set_flicker_finder(std::shared_ptr<const FlickerFinder> finder);
const std::shared_ptr<const FlickerFinder>& flicker_finder();

// The departures of `universe` by address (index address - 1); empty when nothing is armed.
std::vector<std::optional<FlickerFinder::Address>> flicker_marks(int universe);
void draw_flicker_mark(QPainter& painter, const QRect& tile);
// "Left its level 120 3 times: first 21:14:05.123, last 21:14:07.456; lowest 0, highest 120".
QString flicker_text(const FlickerFinder::Address& address);

}  // namespace tessara
