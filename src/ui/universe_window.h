#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "monitor/models.h"
#include "monitor/sacn_receiver.h"

class QCloseEvent;
class QTimer;

namespace tessara {

class ChannelView;

// A top-level window (still a Qt child of its parent) that follows one source entry, named by
// its SourceKey, in a channel grid of its own. It polls the receiver every 100 ms; while the
// entry is absent it keeps its last title and picture. The receiver is not owned: the window
// only queries it, and stops querying if it is destroyed first. Esc and Ctrl+W close it. GUI
// thread only.
class UniverseWindow : public QWidget {
  Q_OBJECT

 public:
  UniverseWindow(SourceKey key, const SACNReceiver* receiver, QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private Q_SLOTS:
  void _update();

 private:
  void _setup_ui();
  void _setup_timer();
  std::optional<UniverseData> _get_source_data() const;

  SourceKey key_;
  QPointer<const SACNReceiver> _receiver;
  ChannelView* _channel_view = nullptr;
  QTimer* _timer = nullptr;
};

}  // namespace tessara
