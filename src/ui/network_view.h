#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "monitor/analysis_types.h"

class QLabel;
class QTableView;

namespace tessara {

// What one universe looks like from the network, most urgent first where several hold.
enum class UniverseHealth : std::uint8_t {
  Unseen,     // neither joined nor heard (a gap below the highest universe)
  Conflict,   // sources at the top priority of an address send different levels there
  WrongPath,  // its data comes to another multicast group, by unicast or by broadcast
  Unjoined,   // data arrives although the group was not joined (another program joined it)
  Live,       // data from at least one live stream
  Lost,       // every stream went silent without saying it stopped
  Ended,      // every stream said it stopped (stream terminated)
  Silent,     // joined, and nothing came yet
};
inline constexpr std::size_t UNIVERSE_HEALTH_COUNT = 8;

QString health_text(UniverseHealth health);
QColor health_color(UniverseHealth health);

// The health of universes 1 to the highest one the snapshot holds (index 0 is universe 1).
std::vector<UniverseHealth> universe_health(const analysis::AnalysisSnapshot& snapshot);

// The figures of one universe for its tooltip (rich text, every name escaped).
QString universe_tooltip(const analysis::AnalysisSnapshot& snapshot, int universe,
                         UniverseHealth health);

// The heat map: one cell per universe from 1 to the highest, wrapped to the width, coloured by
// health. Only the rows in view are painted, so its cost does not grow with the universes kept
// (up to 63,999); hovering a cell shows the universe's figures.
class NetworkMap : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit NetworkMap(QWidget* parent = nullptr);

  void set_data(std::shared_ptr<const analysis::AnalysisSnapshot> snapshot,
                std::vector<UniverseHealth> health);
  const std::vector<UniverseHealth>& health() const { return health_; }

  // The universe under a point of the viewport; 0 for none.
  int universe_at(QPoint point) const;
  // The rectangle of a universe's cell in viewport coordinates (empty when it has none).
  QRect cell_rect(int universe) const;
  int columns() const { return columns_; }
  int cell_size() const { return cell_; }
  QString tooltip_for(int universe) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void relayout();
  int pitch() const { return cell_ + GAP; }

  static constexpr int GAP = 1;
  static constexpr int MARGIN = 4;

  std::shared_ptr<const analysis::AnalysisSnapshot> snapshot_;
  std::vector<UniverseHealth> health_;
  int cell_ = 16;
  int columns_ = 1;
  int rows_ = 0;
  int label_width_ = 0;
};

// The Network panel: the heat map with its legend, and beside it the interface, the joins with
// their time to first packet and the drops. Fed from analysis snapshots at the owner's refresh
// rate; nothing here runs per packet.
class NetworkPanel : public QWidget {
  Q_OBJECT

 public:
  struct Counters {
    std::uint64_t kernel_drops = 0;
    std::uint64_t queue_drops = 0;
    std::uint64_t refused_joins = 0;
  };

  explicit NetworkPanel(QWidget* parent = nullptr);
  ~NetworkPanel() override;

  void set_interface(const QString& text);
  void set_snapshot(std::shared_ptr<const analysis::AnalysisSnapshot> snapshot,
                    const Counters& counters);

  NetworkMap* map() const { return map_; }
  QString summary_text() const;

 private:
  class JoinsModel;

  NetworkMap* map_ = nullptr;
  QLabel* interface_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* drops_ = nullptr;
  std::array<QLabel*, UNIVERSE_HEALTH_COUNT> legend_{};
  QTableView* joins_view_ = nullptr;
  JoinsModel* joins_ = nullptr;
};

}  // namespace tessara
