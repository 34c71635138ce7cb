/*
 * Lets the user choose which universes to join and turns the choice into a JoinPlan. Changing the
 * mode, pressing Enter in the list or picking a saved set all end in announce(), which emits
 * plan_chosen unless the list is empty or invalid, or show_plan is filling in the widgets. The
 * mode combo's index is translated through MODES, so both must keep the same order. Saved sets
 * live in sets_, and the picker is rebuilt from that map, which may be filled before the picker
 * exists.
 */
#include "ui/join_control.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <algorithm>

namespace tessara {
namespace {

// In the order of the mode combo's items.
constexpr JoinPlan::Mode MODES[] = {JoinPlan::Mode::Default, JoinPlan::Mode::List,
                                    JoinPlan::Mode::Discovery, JoinPlan::Mode::ListenOnly};

// A mode that is not in the table falls back to index 0, the default mode.
int index_of(JoinPlan::Mode mode) {
  for (int i = 0; i < 4; ++i) {
    if (MODES[i] == mode) {
      return i;
    }
  }
  return 0;
}

const QString INVALID_STYLE = QStringLiteral("QLineEdit { border: 1px solid #ff4444; }");

}  // namespace

JoinControl::JoinControl(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("join_control"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);

  mode_ = new QComboBox(this);
  mode_->setObjectName(QStringLiteral("join_mode"));
  mode_->addItem(QStringLiteral("1–512 and on demand"));
  mode_->addItem(QStringLiteral("this list only"));
  mode_->addItem(QStringLiteral("follow discovery"));
  mode_->addItem(QStringLiteral("listen only"));
  mode_->setToolTip(QStringLiteral(
      "What to join. Each group joined pulls its traffic onto this port of the switch.\n"
      "1–512 and on demand: universes 1 to 512, and any other as soon as it appears.\n"
      "This list only: the universes listed, and no others.\n"
      "Follow discovery: what universe discovery announces, while it is announced.\n"
      "Listen only: nothing; shows what arrives anyway (unicast, flooded multicast)."));
  layout->addWidget(mode_);

  list_ = new QLineEdit(this);
  list_->setObjectName(QStringLiteral("join_list"));
  list_->setPlaceholderText(QStringLiteral("1-20, 101, 205-210"));
  list_->setToolTip(QStringLiteral("Universes and ranges, separated by commas; Enter applies"));
  list_->setMinimumWidth(140);
  layout->addWidget(list_);

  // Connected after the items are added, because adding the first one already changes the current
  // index from -1 to 0.
  connect(mode_, &QComboBox::currentIndexChanged, this, &JoinControl::on_mode_changed);
  connect(list_, &QLineEdit::returnPressed, this, &JoinControl::on_list_entered);
  // textEdited fires for typing only, not for setText, so code that sets the text has to call
  // check_list itself, directly or through announce.
  connect(list_, &QLineEdit::textEdited, this, [this] { check_list(); });
  // Hides the list field for the initial mode. Nothing can be connected to plan_chosen yet, so its
  // announcement reaches nobody.
  on_mode_changed();
}

void JoinControl::ensure_sets() {
  // The picker and the Save button are made together, so a null picker stands for both being
  // absent.
  if (sets_combo_ != nullptr) {
    return;
  }
  sets_combo_ = new QComboBox(this);
  sets_combo_->setObjectName(QStringLiteral("join_sets"));
  sets_combo_->setEditable(true);
  sets_combo_->setInsertPolicy(QComboBox::NoInsert);
  sets_combo_->setToolTip(
      QStringLiteral("Saved sets of universes: pick one, or type a name and "
                     "press Save to keep the list under it"));
  sets_combo_->setMinimumWidth(110);
  layout()->addWidget(sets_combo_);

  save_ = new QPushButton(QStringLiteral("Save"), this);
  save_->setObjectName(QStringLiteral("join_save"));
  save_->setToolTip(QStringLiteral("Keep the list under the name typed beside it"));
  layout()->addWidget(save_);

  connect(sets_combo_, &QComboBox::activated, this, &JoinControl::on_set_picked);
  connect(save_, &QPushButton::clicked, this,
          [this] { save_named_set(sets_combo_->currentText().trimmed()); });
  // Brings in the sets that set_named_sets stored before there was a picker to show them.
  refresh_sets();
}

void JoinControl::show_plan(const JoinPlan& plan) {
  showing_ = true;
  // The text goes in before the mode changes, so that on_mode_changed finds a filled list and does
  // not take the focus for an empty one. In other modes the old text stays for a later return to
  // the list.
  if (plan.mode == JoinPlan::Mode::List) {
    list_->setText(QString::fromStdString(universe_list_text(plan.universes)));
  }
  mode_->setCurrentIndex(index_of(plan.mode));
  // Called by hand as well, since setCurrentIndex emits nothing when the index is already the
  // right one. showing_ keeps both calls silent.
  on_mode_changed();
  showing_ = false;
}

std::optional<JoinPlan> JoinControl::plan() const {
  // A combo without a selection reports -1, which is read as the first mode.
  const JoinPlan::Mode mode = MODES[std::max(0, mode_->currentIndex())];
  if (mode != JoinPlan::Mode::List) {
    return JoinPlan{mode, {}};
  }
  auto universes = parse_universe_list(list_->text().toStdString());
  if (!universes) {
    return std::nullopt;
  }
  return JoinPlan{mode, std::move(*universes)};
}

void JoinControl::set_named_sets(const std::map<QString, QString>& sets) {
  sets_.clear();
  for (const auto& [name, text] : sets) {
    // Sets with a blank name or a list that does not parse are left out silently. Names are
    // trimmed, so " A" and "A" share one entry, and "A", later in the map's order, wins.
    if (!name.trimmed().isEmpty() && parse_universe_list(text.toStdString())) {
      sets_[name.trimmed()] = text;
    }
  }
  refresh_sets();
}

bool JoinControl::save_named_set(const QString& name) {
  // check_list is also false for an empty list, so a set without universes cannot be saved, and
  // the call marks an invalid field as a side effect.
  if (name.isEmpty() || !check_list()) {
    return false;
  }
  sets_[name] = list_->text().trimmed();
  ensure_sets();
  refresh_sets();
  sets_combo_->setCurrentText(name);
  return true;
}

QString JoinControl::list_text() const {
  return list_->text();
}

void JoinControl::set_list_text(const QString& text) {
  list_->setText(text);
  check_list();
}

void JoinControl::on_mode_changed() {
  const bool listing = MODES[std::max(0, mode_->currentIndex())] == JoinPlan::Mode::List;
  list_->setVisible(listing);
  if (listing) {
    ensure_sets();
  }
  if (sets_combo_ != nullptr) {
    sets_combo_->setVisible(listing);
    save_->setVisible(listing);
  }
  // Announcing waits for Enter or a picked set; until then the plan announced before stays in
  // force.
  if (listing && list_->text().trimmed().isEmpty()) {
    list_->setFocus();  // nothing to apply yet: the list comes first
    return;
  }
  announce();
}

void JoinControl::on_list_entered() {
  announce();
}

void JoinControl::on_set_picked(int index) {
  // Text that names no saved set leaves the list alone.
  const auto found = sets_.find(sets_combo_->itemText(index));
  if (found == sets_.end()) {
    return;
  }
  list_->setText(found->second);
  announce();
}

void JoinControl::refresh_sets() {
  if (sets_combo_ == nullptr) {
    return;
  }
  const QSignalBlocker blocker(sets_combo_);
  // clear() also wipes the editable field, so a name being typed is put aside and restored after
  // the rebuild.
  const QString current = sets_combo_->currentText();
  sets_combo_->clear();
  for (const auto& [name, text] : sets_) {
    sets_combo_->addItem(name);
    sets_combo_->setItemData(sets_combo_->count() - 1, text, Qt::ToolTipRole);
  }
  sets_combo_->setCurrentText(current);
}

// An empty list is not marked as an error, yet it returns false: there is nothing to apply or
// save.
bool JoinControl::check_list() {
  const bool valid = list_->text().trimmed().isEmpty() ||
                     parse_universe_list(list_->text().toStdString()).has_value();
  list_->setStyleSheet(valid ? QString() : INVALID_STYLE);
  return valid && !list_->text().trimmed().isEmpty();
}

void JoinControl::announce() {
  // Comes before the showing_ test so that the field's marking is brought up to date even while
  // show_plan is at work.
  if (MODES[std::max(0, mode_->currentIndex())] == JoinPlan::Mode::List && !check_list()) {
    return;
  }
  if (showing_) {
    return;
  }
  if (const auto chosen = plan()) {
    Q_EMIT plan_chosen(*chosen);
  }
}

}  // namespace tessara
