#pragma once

#include <QString>
#include <QWidget>
#include <map>
#include <optional>

#include "monitor/join_plan.h"

class QComboBox;
class QLineEdit;
class QPushButton;

namespace tessara {

// The header's choice of what reception joins: "1–512 and on demand", "this list only" (a list
// that can be pasted, and named sets of universes to pick from), "follow discovery" and "listen
// only". Every choice that makes a valid plan is announced with `plan_chosen`; a list that does
// not parse is marked and not announced. GUI thread only.
class JoinControl : public QWidget {
  Q_OBJECT

 public:
  explicit JoinControl(QWidget* parent = nullptr);

  // Shows `plan` (the one reception started with) without announcing it.
  void show_plan(const JoinPlan& plan);
  // The plan the control shows, or nothing while the list does not parse.
  std::optional<JoinPlan> plan() const;

  // Named sets of universes, name to list text ("1-20, 101").
  void set_named_sets(const std::map<QString, QString>& sets);
  const std::map<QString, QString>& named_sets() const { return sets_; }
  // Keeps the list shown under `name` (replacing a set of that name); false when the list does
  // not parse or the name is empty.
  bool save_named_set(const QString& name);

  QString list_text() const;
  void set_list_text(const QString& text);

 Q_SIGNALS:
  void plan_chosen(const tessara::JoinPlan& plan);

 private:
  void on_mode_changed();
  void on_list_entered();
  void on_set_picked(int index);
  void refresh_sets();
  // The named sets' picker and its Save button, made the first time the list is chosen.
  void ensure_sets();
  // Marks the list field as valid or not; true when it parses.
  bool check_list();
  void announce();

  QComboBox* mode_ = nullptr;
  QLineEdit* list_ = nullptr;
  QComboBox* sets_combo_ = nullptr;
  QPushButton* save_ = nullptr;
  std::map<QString, QString> sets_;
  bool showing_ = false;  // within show_plan: nothing is announced
};

}  // namespace tessara
