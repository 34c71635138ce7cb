#pragma once

#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e131/types.h"
#include "net/network_interfaces.h"

class QSettings;

namespace tessara {

class MainWindow;

// What the main window remembers between runs: its geometry, the splitter, the universe list's
// sort mode and timeout slider, the interface reception was on, and the join control's list and
// named sets of universes. Everything else starts as a
// fresh program does. Values that do not fit (an unknown sort mode, an interface that is gone,
// unreadable geometry) are passed over, so a stale or edited file never stops the program.
class WindowSettings {
 public:
  // The platform's own place for the program's settings (QSettings with organisation and
  // application "Tessara").
  WindowSettings();
  // An INI file at `path`: for tests, which must not share the user's settings.
  explicit WindowSettings(const QString& path);
  ~WindowSettings();

  // Forgets everything saved (--reset-settings).
  void clear();

  // The saved interface address when `nics` still offers it; empty otherwise, which makes the
  // window start on the first usable interface.
  std::string interface_to_use(const std::vector<NicChoice>& nics) const;

  // The flight recorder's budget (File ▸ Save last minutes) in MiB: the saved value
  // "capture/ring_size_mib", 0 to 4096, or 64.
  int ring_mib() const;

  // The named sets of universes kept for the window's join control, name to list text.
  std::map<QString, QString> named_sets() const;

  // The CID this installation transmits under ("transmit/cid"): made the first time it is asked
  // for and kept, so the network sees one source across runs. Nothing of what was being sent is
  // kept: a restart never transmits.
  Cid transmit_cid();

  // Applies the saved geometry, splitter state, sort mode and timeout, and the join control's
  // list and named sets, to a window just built.
  void restore(MainWindow& window) const;
  // Writes the window's present state; called when it closes.
  void save(const MainWindow& window);

  // Where the settings live, for messages and the manual.
  QString file_name() const;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace tessara
