#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "net/network_hints.h"

class QLabel;
class QTimer;

namespace tessara {

class MainWindow;

// Puts the network hints in the main window's footer: the start-up hints (firewall, membership
// limit) at once, and the no-data hint once no source at all has been heard for
// `no_data_checks` checks in a row, ahead of what reception lost. The footer shows its own notice
// again when there is nothing to say. A timer checks once a second; tests call `check` themselves.
class NewcomerHints : public QObject {
  Q_OBJECT

 public:
  NewcomerHints(MainWindow& window, const std::vector<std::string>& start_up_hints,
                Confinement confinement, int no_data_checks = 10);

  void check();
  QString footer_text() const;

 private:
  void show_hints();

  MainWindow& window_;
  QLabel* footer_ = nullptr;
  QStringList start_up_;
  Confinement confinement_;
  int no_data_checks_;
  int quiet_checks_ = 0;
  QTimer* timer_ = nullptr;
};

}  // namespace tessara
