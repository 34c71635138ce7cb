#include "ui/window_settings.h"

#include <QAction>
#include <QSettings>
#include <QSplitter>
#include <QUuid>
#include <algorithm>

#include "monitor/sacn_receiver.h"
#include "ui/channel_view.h"
#include "ui/join_control.h"
#include "ui/main_window.h"
#include "ui/universe_list.h"

namespace tessara {
namespace {

// Keys of the settings file. The layout version lets a later release read or drop old values.
const QString LAYOUT_VERSION_KEY = QStringLiteral("layout_version");
constexpr int LAYOUT_VERSION = 1;
const QString GEOMETRY_KEY = QStringLiteral("main_window/geometry");
const QString SPLITTER_KEY = QStringLiteral("main_window/splitter");
// Which panels are open, where. Kept under a new name since the panels share one place as tabs:
// the places of before would bring back panels too narrow to read.
const QString DOCKS_KEY = QStringLiteral("main_window/panels");
const QString SORT_MODE_KEY = QStringLiteral("universe_list/sort_mode");
const QString TIMEOUT_KEY = QStringLiteral("universe_list/timeout_position");
const QString INTERFACE_KEY = QStringLiteral("network/interface");
const QString LEVEL_FORMAT_KEY = QStringLiteral("view/channel_number_format");
// Not written back from the window: a --ring-size given once is not remembered.
const QString TRANSMIT_CID_KEY = QStringLiteral("transmit/cid");
const QString RING_KEY = QStringLiteral("capture/ring_size_mib");
// What to join: the list last typed and the named sets (an array of name and list). The mode
// itself is not kept: every start joins as the command line says, 1-512 unless told otherwise.
const QString JOIN_LIST_KEY = QStringLiteral("join/list");
const QString JOIN_SETS_KEY = QStringLiteral("join/sets");
constexpr int DEFAULT_RING_MIB = 64;
constexpr int MAX_RING_MIB = 4096;

// The format's name in the settings file, and back; anything unknown reads as decimal.
QString format_name(LevelFormat format) {
  switch (format) {
    case LevelFormat::Percent:
      return QStringLiteral("percent");
    case LevelFormat::Hex:
      return QStringLiteral("hex");
    case LevelFormat::Decimal:
      break;
  }
  return QStringLiteral("decimal");
}

LevelFormat format_from_name(const QString& name) {
  if (name == QLatin1String("percent")) {
    return LevelFormat::Percent;
  }
  if (name == QLatin1String("hex")) {
    return LevelFormat::Hex;
  }
  return LevelFormat::Decimal;
}

// Chooses the format through the View menu's own entry, so that its check mark follows.
void apply_level_format(MainWindow& window, LevelFormat format) {
  const QString name = QStringLiteral("format_%1").arg(static_cast<int>(format));
  if (QAction* action = window.findChild<QAction*>(name)) {
    action->trigger();
  } else {
    set_level_format(format);
  }
}

QSplitter* main_splitter(const MainWindow& window) {
  return window.findChild<QSplitter*>(QStringLiteral("main_splitter"));
}

UniverseList* universe_list(const MainWindow& window) {
  return window.findChild<UniverseList*>();
}

}  // namespace

WindowSettings::WindowSettings()
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QStringLiteral("Tessara"), QStringLiteral("Tessara"))) {
}

WindowSettings::WindowSettings(const QString& path)
    : settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

WindowSettings::~WindowSettings() = default;

void WindowSettings::clear() {
  settings_->clear();
  settings_->sync();
}

std::string WindowSettings::interface_to_use(const std::vector<NicChoice>& nics) const {
  std::string saved = settings_->value(INTERFACE_KEY).toString().toStdString();
  if (saved.empty()) {
    return {};
  }
  if (saved == ANY_INTERFACE) {
    return saved;
  }
  // A multiple choice holds while every interface of it is still offered.
  const std::vector<std::string> addresses = selection_addresses(saved);
  const bool offered =
      !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [&nics](const auto& a) {
        return std::any_of(nics.begin(), nics.end(),
                           [&a](const NicChoice& nic) { return nic.address == a; });
      });
  return offered ? saved : std::string();
}

int WindowSettings::ring_mib() const {
  bool is_number = false;
  const int mib = settings_->value(RING_KEY, DEFAULT_RING_MIB).toInt(&is_number);
  return is_number && mib >= 0 && mib <= MAX_RING_MIB ? mib : DEFAULT_RING_MIB;
}

std::map<QString, QString> WindowSettings::named_sets() const {
  std::map<QString, QString> sets;
  const int count = settings_->beginReadArray(JOIN_SETS_KEY);
  for (int i = 0; i < count; ++i) {
    settings_->setArrayIndex(i);
    sets[settings_->value(QStringLiteral("name")).toString()] =
        settings_->value(QStringLiteral("list")).toString();
  }
  settings_->endArray();
  return sets;
}

Cid WindowSettings::transmit_cid() {
  const QUuid saved(settings_->value(TRANSMIT_CID_KEY).toString());
  if (!saved.isNull()) {
    return cid_from_uuid(saved);
  }
  const QUuid made = QUuid::createUuid();
  settings_->setValue(TRANSMIT_CID_KEY, made.toString(QUuid::WithoutBraces));
  settings_->sync();
  return cid_from_uuid(made);
}

void WindowSettings::restore(MainWindow& window) const {
  if (JoinControl* join = window.join_control()) {
    join->set_named_sets(named_sets());
    // A list the command line gave is not replaced by the one typed last time.
    if (join->list_text().isEmpty()) {
      join->set_list_text(settings_->value(JOIN_LIST_KEY).toString());
    }
  }
  if (settings_->value(LAYOUT_VERSION_KEY).toInt() != LAYOUT_VERSION) {
    apply_level_format(window, LevelFormat::Decimal);
    return;
  }
  apply_level_format(window, format_from_name(settings_->value(LEVEL_FORMAT_KEY).toString()));
  const QByteArray geometry = settings_->value(GEOMETRY_KEY).toByteArray();
  if (!geometry.isEmpty()) {
    window.restoreGeometry(geometry);
  }
  if (const QByteArray docks = settings_->value(DOCKS_KEY).toByteArray(); !docks.isEmpty()) {
    window.restoreState(docks);
  }
  if (QSplitter* splitter = main_splitter(window)) {
    const QByteArray state = settings_->value(SPLITTER_KEY).toByteArray();
    if (!state.isEmpty()) {
      splitter->restoreState(state);
    }
  }
  if (UniverseList* list = universe_list(window)) {
    list->set_sort_mode(settings_->value(SORT_MODE_KEY).toString());
    bool is_number = false;
    const int position = settings_->value(TIMEOUT_KEY).toInt(&is_number);
    if (is_number) {
      list->set_timeout_position(position);
    }
  }
}

void WindowSettings::save(const MainWindow& window) {
  settings_->setValue(LAYOUT_VERSION_KEY, LAYOUT_VERSION);
  settings_->setValue(GEOMETRY_KEY, window.saveGeometry());
  settings_->setValue(DOCKS_KEY, window.saveState());
  if (const QSplitter* splitter = main_splitter(window)) {
    settings_->setValue(SPLITTER_KEY, splitter->saveState());
  }
  if (const UniverseList* list = universe_list(window)) {
    settings_->setValue(SORT_MODE_KEY, list->sort_mode());
    settings_->setValue(TIMEOUT_KEY, list->timeout_position());
  }
  settings_->setValue(INTERFACE_KEY, QString::fromStdString(window.receiver().multicast_iface()));
  if (const JoinControl* join = window.join_control()) {
    settings_->setValue(JOIN_LIST_KEY, join->list_text());
    settings_->remove(JOIN_SETS_KEY);
    settings_->beginWriteArray(JOIN_SETS_KEY);
    int i = 0;
    for (const auto& [name, list] : join->named_sets()) {
      settings_->setArrayIndex(i++);
      settings_->setValue(QStringLiteral("name"), name);
      settings_->setValue(QStringLiteral("list"), list);
    }
    settings_->endArray();
  }
  settings_->setValue(LEVEL_FORMAT_KEY, format_name(level_format()));
  if (!settings_->contains(RING_KEY)) {
    settings_->setValue(RING_KEY, DEFAULT_RING_MIB);  // in the file, for those who look for it
  }
  settings_->sync();
}

QString WindowSettings::file_name() const {
  return settings_->fileName();
}

}  // namespace tessara
