#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "list_probe.h"
#include "ui/main_window.h"
#include "ui/universe_list.h"
#include "widget_test_app.h"

namespace tessara {

// GoogleTest finds this by argument-dependent lookup, which searches SourceKey's own namespace and
// does not follow into an unnamed one. It therefore has to stand outside the block below, or a
// failed comparison would print raw bytes.
void PrintTo(const SourceKey& key, std::ostream* os) {
  *os << "{" << key.universe << ", \"" << key.source_ip << "\", \"" << key.source_name << "\"}";
}

namespace {

using test::wait_until;

// The defaults describe a healthy source in control, so a test names only what differs. Designated
// initialisers must follow this order: active, conflict, timeout.
struct Flags {
  bool active = true;
  bool conflict = false;
  bool timeout = false;
};

// The CID stays zero, and the levels and both doubles stay empty or 0. Tests that need a CID, a
// packet rate or the preview flag set the field on the returned record.
UniverseData make_record(int universe, int priority, std::string ip, std::string name,
                         Flags flags = {}) {
  return UniverseData(universe, priority, Cid{}, std::move(ip), std::move(name), DmxLevels{}, 0.0,
                      0.0, flags.active, flags.conflict, flags.timeout);
}

class UniverseListTest : public ::testing::Test {
 protected:
  test::ListProbe list() const {
    return test::ListProbe(panel.findChild<QListView*>(QStringLiteral("universe_list")));
  }
  QPushButton* button(const char* name) const {
    return panel.findChild<QPushButton*>(QLatin1String(name));
  }

  // "universe/ip/name" of every row, top to bottom.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    const test::ListProbe l = list();
    for (int r = 0; r < l.count(); ++r) {
      // The model keeps the universe in UserRole, the address in the next role and the name in the
      // one after. Empty parts keep their slashes, so universe 7 without address and name reads
      // "7//".
      out.push_back(std::to_string(l.data(r, Qt::UserRole).toInt()) + "/" +
                    l.data(r, Qt::UserRole + 1).toString().toStdString() + "/" +
                    l.data(r, Qt::UserRole + 2).toString().toStdString());
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so each one begins with an empty list and the
  // default sort mode and timeout.
  UniverseList panel;
};

TEST_F(UniverseListTest, ItemTextAndColour) {
  struct Case {
    UniverseData record;
    QString text;
    QColor color;
  };
  const QString forty = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn");
  // 30 characters outside the Basic Multilingual Plane: the cut is by character, not UTF-16 unit.
  QString wide;
  // Each of these characters takes two UTF-16 units, so 30 of them make 60 units. The 28
  // characters that fit are 56 units, hence left(56) in the expected text; a cut by units would
  // stop after 14.
  for (int i = 0; i < 30; ++i) {
    wide += QStringLiteral("\U0001F3B5");
  }
  const QString dash = QStringLiteral("\u2014");
  // Conflict or timeout turns an entry red even when the source is not active; otherwise an
  // inactive source is grey and an active one light. An empty name or address shows as a dash.
  // Names are cut to 28 characters, so the 40-letter one ends in "ab", while the address is shown
  // whole.
  const Case cases[] = {
      {make_record(1, 100, "", ""), "Universe 1  P:100\n" + dash + "\n" + dash, QColor("#c8ccd4")},
      {make_record(1, 100, "", "", {.active = false}), "Universe 1  P:100\n" + dash + "\n" + dash,
       QColor("#555560")},
      {make_record(1, 100, "", "", {.active = false, .conflict = true, .timeout = true}),
       "Universe 1  P:100  [CONFLICT]  [TIMEOUT]\n" + dash + "\n" + dash, QColor("#ff4444")},
      {make_record(2, 50, "10.0.0.1", "Desk", {.active = true, .conflict = true}),
       QStringLiteral("Universe 2  P:50  [CONFLICT]\nDesk\n10.0.0.1"), QColor("#ff4444")},
      {make_record(3, 0, "10.0.0.2", "Desk", {.active = false, .conflict = true}),
       QStringLiteral("Universe 3  P:0  [CONFLICT]\nDesk\n10.0.0.2"), QColor("#ff4444")},
      {make_record(4, 200, "WSL/external", forty.toStdString()),
       "Universe 4  P:200\n" + forty.left(28) + "\nWSL/external", QColor("#c8ccd4")},
      {make_record(5, 100, "192.168.100.200-a-very-long-address-text",
                   forty.left(28).toStdString()),
       "Universe 5  P:100\n" + forty.left(28) + "\n192.168.100.200-a-very-long-address-text",
       QColor("#c8ccd4")},
      {make_record(6, 100, "10.0.0.3", wide.toStdString()),
       "Universe 6  P:100\n" + wide.left(56) + "\n10.0.0.3", QColor("#c8ccd4")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // The cases share universe numbers, so the list is emptied to keep each record alone in row 0.
    panel.clear_all();
    panel.upsert_universe(c.record);
    ASSERT_EQ(list().count(), 1);
    EXPECT_EQ(list().text(0), c.text);
    EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), c.color);
    EXPECT_EQ(list().data(0, Qt::UserRole).toInt(), c.record.universe);
    // The roles carry the full values even where the visible text is shortened, because they
    // identify the entry.
    EXPECT_EQ(list().data(0, Qt::UserRole + 1).toString().toStdString(), c.record.source_ip);
    EXPECT_EQ(list().data(0, Qt::UserRole + 2).toString().toStdString(), c.record.source_name);
  }
}

TEST_F(UniverseListTest, PreviewEntriesAreGreyAndTagged) {
  UniverseData record = make_record(1, 150, "10.0.0.1", "Viz", {.active = false});
  record.is_preview = true;
  panel.upsert_universe(record);
  EXPECT_EQ(list().text(0), QStringLiteral("Universe 1  P:150  [PREVIEW]\nViz\n10.0.0.1"));
  EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), QColor("#555560"));
  // The key is unchanged, so this updates the same row: the timeout adds its tag after the preview
  // tag, and its red wins over the grey.
  record.is_timeout = true;
  panel.upsert_universe(record);
  EXPECT_EQ(list().text(0),
            QStringLiteral("Universe 1  P:150  [PREVIEW]  [TIMEOUT]\nViz\n10.0.0.1"));
  EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), QColor("#ff4444"));
}

// A name cannot add lines, turn text around or hide characters: each control and invisible
// format character shows as its escape, a backslash doubled, and the key keeps the name as sent.
TEST_F(UniverseListTest, NamesShowTheirInvisibleCharactersAsEscapes) {
  struct Case {
    std::string name;
    QString line2;
  };
  const Case cases[] = {
      {"Desk\n10.0.0.5", QStringLiteral("Desk\\n10.0.0.5")},
      {"\u202eexe.txt\u202c Desk", QStringLiteral("\\u202eexe.txt\\u202c Desk")},
      {"De\u200bsk\t", QStringLiteral("De\\u200bsk\\t")},
      {"C:\\show", QStringLiteral("C:\\\\show")},
      {"\x1b[31mRed", QStringLiteral("\\x1b[31mRed")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line2.toStdString());
    panel.clear_all();
    panel.upsert_universe(make_record(8, 100, "10.0.0.4", c.name));
    ASSERT_EQ(list().count(), 1);
    EXPECT_EQ(list().text(0), "Universe 8  P:100\n" + c.line2 + "\n10.0.0.4");
    EXPECT_EQ(list().data(0, Qt::UserRole + 2).toString().toStdString(), c.name);
  }
}

// WCAG contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
  // Undoes the sRGB curve for each channel, then weights the channels by how bright they look,
  // green most and blue least. Black gives 0 and white gives 1.
  const auto luminance = [](const QColor& c) {
    const auto lin = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  // The 0.05 on both sides keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21.
  // Larger over smaller makes the order of the arguments irrelevant, and equal colours give 1.
  const double x = luminance(a) + 0.05;
  const double y = luminance(b) + 0.05;
  return std::max(x, y) / std::min(x, y);
}

TEST_F(UniverseListTest, AStreamThatEndedShowsGreyAsEndedNotAsATimeout) {
  // The second argument says that the stream ended by itself. It outranks the timeout flag: the
  // tag reads ENDED alone and the colour stays grey.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "Media", {.timeout = true}), true);
  EXPECT_EQ(list().text(0), QStringLiteral("Universe 1  P:100  [ENDED]\nMedia\n10.0.0.1"));
  EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), QColor("#555560"));
  // Ended and not yet timed out: ended at once; timed out without the bit: red.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "Media"), true);
  EXPECT_EQ(list().text(0), QStringLiteral("Universe 1  P:100  [ENDED]\nMedia\n10.0.0.1"));
  EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), QColor("#555560"));
  // The ended state is not sticky. An upsert of the same key without it brings back the ordinary
  // timeout tag and red.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "Media", {.timeout = true}), false);
  EXPECT_EQ(list().text(0), QStringLiteral("Universe 1  P:100  [TIMEOUT]\nMedia\n10.0.0.1"));
  EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), QColor("#ff4444"));
}

TEST_F(UniverseListTest, RoughEdgesOfANewUser) {
  // "Sort:" shows whole in the font actually used.
  auto* sort = panel.findChild<QLabel*>(QStringLiteral("sort_label"));
  ASSERT_NE(sort, nullptr);
  panel.resize(360, 600);
  panel.show();
  // Widths are real only once the layout has run. The panel's width is fixed at 280, so the 360
  // asked for above does not give the texts any extra room.
  QApplication::processEvents();
  EXPECT_GE(sort->contentsRect().width(), sort->fontMetrics().horizontalAdvance(sort->text()));
  for (const char* name : {"sort_btn_universe", "sort_btn_source"}) {
    const QPushButton* b = button(name);
    // The 8 pixels leave a little space around the text inside the button.
    EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 8) << name;
  }

  // A selected entry not in control stays readable (>= 4.5:1 on the selection colour) and
  // dimmer than one in control.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "grey", {.active = false}));
  panel.upsert_universe(make_record(2, 100, "10.0.0.2", "white"));
  const QColor selection("#1a3a5a");
  QListView* view = list().view();
  // Builds the style option as the view would for a selected row and lets the delegate fill it in.
  // The result is the text colour meant for the selection background, with nothing painted.
  const auto selected_text = [&](int row) {
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.state |= QStyle::State_Selected;
    // The list's own delegate, reached through its (virtual) protected member.
    auto* delegate = static_cast<QStyledItemDelegate*>(view->itemDelegate());
    // The using-declaration makes the protected member nameable. The pointer taken through Open
    // still has the type of a QStyledItemDelegate member, so it can be applied to the list's real
    // delegate, and the virtual call reaches that delegate's own override.
    struct Open : QStyledItemDelegate {
      using QStyledItemDelegate::initStyleOption;
    };
    (delegate->*(&Open::initStyleOption))(&option, list().index(row));
    return option.palette.color(QPalette::HighlightedText);
  };
  EXPECT_GE(contrast(selected_text(0), selection), 4.5);
  // A whole point of contrast between the two keeps the difference visible, not merely measurable.
  EXPECT_GT(contrast(selected_text(1), selection), contrast(selected_text(0), selection) + 1.0);

  // Enter on an entry opens it as a double-click does.
  QSignalSpy opened(&panel, &UniverseList::universe_double_clicked);
  // The key acts on the current row. Row 1 holds universe 2, which is the number the signal must
  // carry.
  list().set_current_row(1);
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1);
  EXPECT_EQ(opened[0][0].toInt(), 2);
}

TEST_F(UniverseListTest, SortsByUniverseThenPriorityThenAddressText) {
  panel.upsert_universe(make_record(2, 100, "10.0.0.1", "b"));
  panel.upsert_universe(make_record(1, 100, "10.0.0.9", "x"));
  panel.upsert_universe(make_record(1, 100, "10.0.0.10", "y"));
  panel.upsert_universe(make_record(1, 50, "10.0.0.99", "z"));
  // Equal in universe, priority and address: insertion order decides.
  panel.upsert_universe(make_record(1, 100, "10.0.0.9", "w"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.99/z", "1/10.0.0.10/y", "1/10.0.0.9/x",
                                              "1/10.0.0.9/w", "2/10.0.0.1/b"}));
}

TEST_F(UniverseListTest, SortsByNameCaseInsensitivelyThenUniverseThenAddress) {
  // The mode is chosen while the list is empty, so the insertions themselves have to follow it.
  button("sort_btn_source")->click();
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "Beta"));
  panel.upsert_universe(make_record(1, 100, "10.0.0.2", "alpha"));
  panel.upsert_universe(make_record(3, 100, "10.0.0.3", "Gamma"));
  panel.upsert_universe(make_record(2, 100, "10.0.0.4", "gamma"));
  panel.upsert_universe(make_record(2, 100, "10.0.0.10", "GAMMA"));
  // Same lower-cased name, universe and address: insertion order decides.
  panel.upsert_universe(make_record(9, 100, "10.0.0.5", "Dup"));
  panel.upsert_universe(make_record(9, 100, "10.0.0.5", "dup"));
  panel.upsert_universe(make_record(9, 100, "10.0.0.5", "DUP"));
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"1/10.0.0.2/alpha", "1/10.0.0.1/Beta", "9/10.0.0.5/Dup",
                                      "9/10.0.0.5/dup", "9/10.0.0.5/DUP", "2/10.0.0.10/GAMMA",
                                      "2/10.0.0.4/gamma", "3/10.0.0.3/Gamma"}));
}

TEST_F(UniverseListTest, UpdateChangesTextButNotRowUntilTheNextSort) {
  panel.upsert_universe(make_record(1, 50, "10.0.0.1", "a"));
  panel.upsert_universe(make_record(1, 100, "10.0.0.2", "b"));
  ASSERT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "1/10.0.0.2/b"}));

  // Priority 150 would belong below b's 100, yet the row must stay: entries that jump about on
  // each packet could not be clicked reliably.
  panel.upsert_universe(make_record(1, 150, "10.0.0.1", "a", {.timeout = true}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "1/10.0.0.2/b"}));
  EXPECT_EQ(list().text(0), QStringLiteral("Universe 1  P:150  [TIMEOUT]\na\n10.0.0.1"));
  EXPECT_EQ(list().data(0, Qt::ForegroundRole).value<QColor>(), QColor("#ff4444"));

  // A click on the already checked button keeps it checked and re-sorts.
  QPushButton* by_universe = button("sort_btn_universe");
  QPushButton* by_name = button("sort_btn_source");
  // Now the sort applies: 100 for b comes before 150 for a.
  by_universe->click();
  EXPECT_TRUE(by_universe->isChecked());
  EXPECT_FALSE(by_name->isChecked());
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.2/b", "1/10.0.0.1/a"}));

  // The other button takes the check mark over.
  by_name->click();
  EXPECT_FALSE(by_universe->isChecked());
  EXPECT_TRUE(by_name->isChecked());
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "1/10.0.0.2/b"}));
  by_name->click();
  EXPECT_TRUE(by_name->isChecked());

  // In name mode too, an update does not move the entry; the next insertion does.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a"));
  // Both entries have priority 100 at this point, so the address puts a first. That gives the next
  // update a known order to leave alone.
  by_universe->click();
  panel.upsert_universe(make_record(1, 10, "10.0.0.2", "b"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "1/10.0.0.2/b"}));
  // A new key sorts the whole list, not just its own row: b, at priority 10 since the last update,
  // now moves above a as well.
  panel.upsert_universe(make_record(0, 100, "10.0.0.3", "c"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"0/10.0.0.3/c", "1/10.0.0.2/b", "1/10.0.0.1/a"}));
}

// Records every signal of the panel, in order, as text.
struct SignalLog {
  // The lambdas capture this, so the log must stay where it was built. It records only what is
  // emitted after its construction, so tests create it once their setup is done or clear events
  // before the step they check.
  explicit SignalLog(UniverseList& panel) {
    QObject::connect(&panel, &UniverseList::universe_selected,
                     [this](int u, const QString& ip, const QString& name) {
                       events.push_back("selected " + std::to_string(u) + "/" + ip.toStdString() +
                                        "/" + name.toStdString());
                     });
    QObject::connect(&panel, &UniverseList::universe_double_clicked,
                     [this](int u, const QString& ip, const QString& name) {
                       events.push_back("double " + std::to_string(u) + "/" + ip.toStdString() +
                                        "/" + name.toStdString());
                     });
    QObject::connect(&panel, &UniverseList::timeout_changed,
                     [this](double s) { events.push_back("timeout " + std::to_string(s)); });
    QObject::connect(&panel, &UniverseList::purge_requested, [this] { events.push_back("purge"); });
  }
  std::vector<std::string> events;
};

TEST_F(UniverseListTest, RefreshRemovesEntriesByTheirLastSeenFlag) {
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a", {.timeout = true}));
  panel.upsert_universe(make_record(2, 100, "10.0.0.2", "b"));
  panel.upsert_universe(make_record(3, 100, "10.0.0.3", "c", {.timeout = true}));
  panel.upsert_universe(make_record(4, 100, "10.0.0.4", "d"));
  // a has resumed since, d has gone silent since: the last upsert decides.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a"));
  panel.upsert_universe(make_record(4, 100, "10.0.0.4", "d", {.timeout = true}));
  // Row 0 survives the refresh, so no selection signal should join the purge. Selecting it before
  // the log exists keeps this step out of the record too.
  list().set_current_row(0);
  SignalLog log(panel);

  button("refresh_btn")->click();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "2/10.0.0.2/b"}));
  EXPECT_EQ(log.events, std::vector<std::string>{"purge"});

  // Nothing timed out: nothing removed, purge still requested.
  log.events.clear();
  button("refresh_btn")->click();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "2/10.0.0.2/b"}));
  EXPECT_EQ(log.events, std::vector<std::string>{"purge"});

  // A removed entry that re-appears is a new entry again.
  panel.upsert_universe(make_record(3, 100, "10.0.0.3", "c"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "2/10.0.0.2/b", "3/10.0.0.3/c"}));
}

TEST_F(UniverseListTest, RefreshThatRemovesTheCurrentEntryReportsTheNewOneBeforePurging) {
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a"));
  panel.upsert_universe(make_record(2, 100, "10.0.0.2", "b", {.timeout = true}));
  SignalLog log(panel);
  list().set_current_row(1);
  EXPECT_EQ(log.events, std::vector<std::string>{"selected 2/10.0.0.2/b"});
  EXPECT_EQ(panel.selected_universe(), 2);

  log.events.clear();
  // The removal comes first and moves the current entry to universe 1, and the purge request
  // follows. Reversed, a listener would handle the purge while its selection still named the
  // removed entry.
  button("refresh_btn")->click();
  EXPECT_EQ(log.events, (std::vector<std::string>{"selected 1/10.0.0.1/a", "purge"}));
  EXPECT_EQ(panel.selected_key(), (SourceKey{1, "10.0.0.1", "a"}));

  // The last entry goes: no selection is reported, only the purge.
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a", {.timeout = true}));
  log.events.clear();
  button("refresh_btn")->click();
  EXPECT_EQ(log.events, std::vector<std::string>{"purge"});
  EXPECT_EQ(list().count(), 0);
  EXPECT_EQ(panel.selected_universe(), std::nullopt);
  EXPECT_EQ(panel.selected_key(), std::nullopt);
}

TEST_F(UniverseListTest, SortingKeepsTheCurrentEntryWithoutSignals) {
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "zulu"));
  panel.upsert_universe(make_record(2, 100, "10.0.0.2", "mike"));
  panel.upsert_universe(make_record(3, 100, "10.0.0.3", "alpha"));
  // The current entry is the one the re-sort has to lift out of its row.
  list().set_current_row(2);
  SignalLog log(panel);

  button("sort_btn_source")->click();
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"3/10.0.0.3/alpha", "2/10.0.0.2/mike", "1/10.0.0.1/zulu"}));
  EXPECT_EQ(panel.selected_key(), (SourceKey{3, "10.0.0.3", "alpha"}));
  // Current entry and selection are separate in Qt, so both must land on the row's new place, and
  // nothing else may stay selected.
  const QModelIndexList selected = list().view()->selectionModel()->selectedIndexes();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected.front(), list().view()->currentIndex());
  EXPECT_TRUE(log.events.empty());

  // An insertion that moves the current entry down keeps it too.
  list().set_current_row(2);
  log.events.clear();
  panel.upsert_universe(make_record(4, 100, "10.0.0.4", "bravo"));
  EXPECT_EQ(panel.selected_key(), (SourceKey{1, "10.0.0.1", "zulu"}));
  EXPECT_TRUE(log.events.empty());
}

TEST_F(UniverseListTest, SelectionAndDoubleClickReportTheEntryKey) {
  panel.upsert_universe(make_record(7, 100, "", ""));
  panel.upsert_universe(make_record(8, 100, "10.0.0.8", "Desk"));
  panel.resize(260, 400);
  panel.show();
  // The row's rectangle is needed in real coordinates, so the window has to be laid out and
  // exposed before the clicks are aimed.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  SignalLog log(panel);

  QWidget* viewport = list().view()->viewport();
  const QPoint second = list().view()->visualRect(list().index(1)).center();
  QTest::mouseClick(viewport, Qt::LeftButton, {}, second);
  // The entry is already current from the first click, so the double-click adds only its own
  // signal and no second selection.
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, second);
  list().set_current_row(0);
  EXPECT_EQ(log.events, (std::vector<std::string>{"selected 8/10.0.0.8/Desk",
                                                  "double 8/10.0.0.8/Desk", "selected 7//"}));
  // An entry with neither address nor name still has a key, which is different from having no
  // selection at all.
  EXPECT_EQ(panel.selected_key(), (SourceKey{7, "", ""}));
}

TEST_F(UniverseListTest, SliderSetsTheTimeoutInSeconds) {
  SignalLog log(panel);
  auto* slider = panel.findChild<QSlider*>(QStringLiteral("timeout_slider"));
  auto* label = panel.findChild<QLabel*>(QStringLiteral("timeout_value_label"));
  // The slider counts tenths of a second, so 30 stands for 3.0 s. Reading the default must not
  // emit anything.
  EXPECT_EQ(slider->value(), 30);
  EXPECT_EQ(label->text(), QStringLiteral("3.0s"));
  EXPECT_TRUE(log.events.empty());

  std::vector<double> sent;
  QObject::connect(&panel, &UniverseList::timeout_changed, [&](double s) { sent.push_back(s); });
  struct Step {
    int position;
    double seconds;
    const char* text;
  };
  const Step steps[] = {{20, 2.0, "2.0s"}, {35, 3.5, "3.5s"}, {100, 10.0, "10.0s"}};
  // Each position differs from the one before, so setValue emits each time. Position 35 must show
  // "3.5s" and send 3.5.
  for (const Step& s : steps) {
    slider->setValue(s.position);
    EXPECT_EQ(label->text(), QLatin1String(s.text));
    ASSERT_FALSE(sent.empty());
    EXPECT_DOUBLE_EQ(sent.back(), s.seconds);
  }
  // The ends hold.
  slider->setValue(5);
  EXPECT_EQ(slider->value(), 20);
  slider->setValue(500);
  EXPECT_EQ(slider->value(), 100);
  EXPECT_EQ(label->text(), QStringLiteral("10.0s"));
}

TEST_F(UniverseListTest, ClearAllEmptiesSilentlyAndKeepsTheControls) {
  button("sort_btn_source")->click();
  panel.findChild<QSlider*>(QStringLiteral("timeout_slider"))->setValue(55);
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a"));
  panel.upsert_universe(make_record(2, 100, "10.0.0.2", "b", {.timeout = true}));
  list().set_current_row(1);
  SignalLog log(panel);

  panel.clear_all();
  EXPECT_EQ(list().count(), 0);
  // Dropping the current entry would normally be reported, as a refresh does; clearing has to stay
  // quiet.
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(panel.selected_universe(), std::nullopt);
  EXPECT_EQ(panel.selected_key(), std::nullopt);
  EXPECT_TRUE(button("sort_btn_source")->isChecked());
  EXPECT_FALSE(button("sort_btn_universe")->isChecked());
  EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("timeout_value_label"))->text(),
            QStringLiteral("5.5s"));

  // The timed-out entry went with it; entries sort by name again afterwards.
  button("refresh_btn")->click();
  EXPECT_EQ(log.events, std::vector<std::string>{"purge"});
  panel.upsert_universe(make_record(2, 100, "10.0.0.2", "b"));
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a"));
  EXPECT_EQ(rows(), (std::vector<std::string>{"1/10.0.0.1/a", "2/10.0.0.2/b"}));
}

// A selected timed-out entry keeps its red text on the selection background.
TEST_F(UniverseListTest, TooltipTellsTheWholeEntryAndWhatTheAnalysisSays) {
  // The name has 12 + 50 = 62 characters and contains tags, so it tests both that the tooltip does
  // not shorten it and that rich text does not interpret it.
  const std::string long_name = "<i>Main</i> " + std::string(50, 'x');  // beyond the 28 shown
  UniverseData record = make_record(7, 100, "10.0.0.7", long_name);
  // The first CID byte appears as the leading "ab" of the first group. The rate below is shown
  // with one decimal.
  record.cid[0] = 0xab;
  record.pps = 40.0;
  panel.upsert_universe(record);
  panel.upsert_universe(make_record(8, 90, "10.0.0.8", "Backup", {.timeout = true}));
  const auto tooltip = [this](int row) { return list().data(row, Qt::ToolTipRole).toString(); };
  // Looks for each part on its own, so the order and layout of the tooltip can change without
  // touching the test.
  const auto expect_parts = [](const QString& tip, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
      EXPECT_TRUE(tip.contains(QString::fromUtf8(part))) << part << "\n" << tip.toStdString();
    }
  };

  // Without the analysis: the record's own figures; markup in a name shows as typed.
  const std::string shown = "&lt;i&gt;Main&lt;/i&gt; " + std::string(50, 'x');
  expect_parts(tooltip(0), {shown.c_str(), "ab000000-0000-0000-0000-000000000000", "10.0.0.7",
                            "40.0 packets/s", "in control", "priority 100"});
  expect_parts(tooltip(1), {"Backup", "timed out"});

  // With it: the stream's state, rate and findings.
  std::vector<std::pair<int, Cid>> asked;
  // Returning nothing for other universes covers the fallback: universe 8 must go on showing its
  // record's own state.
  panel.set_details_provider([&](int universe, const Cid& cid) -> std::optional<EntryDetails> {
    asked.emplace_back(universe, cid);
    if (universe != 7) {
      return std::nullopt;
    }
    return EntryDetails{
        QStringLiteral("live, in control"), 44.0, {QStringLiteral("warning: 3 packets <lost>")}};
  });
  // No new upsert was made, so the tooltip asks the provider when it is read. Its 44.0 replaces
  // the record's 40.0, and the angle brackets in a finding are escaped like those in a name.
  expect_parts(tooltip(0),
               {"44.0 packets/s", "live, in control", "warning: 3 packets &lt;lost&gt;"});
  // Checked before the next tooltip is read, since that one asks about universe 8 and would become
  // the last entry.
  EXPECT_EQ(asked.back(), std::pair(7, record.cid));
  expect_parts(tooltip(1), {"timed out"});
  // An entry without details must not get an empty findings section.
  EXPECT_FALSE(tooltip(1).contains(QStringLiteral("Findings")));
}

// The height three lines of `text` take in `font`, fallback fonts included.
int text_height(const QString& text, const QFont& font) {
  qreal height = 0;
  // Each line is laid out on its own, so a line in a taller fallback font adds its own height
  // instead of an average.
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    QTextLayout layout(line, font);
    layout.beginLayout();
    for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
      // Setting the width is what lays the line out, so it must come before the height is read.
      // 10000 pixels is wide enough that these names never wrap into a second line.
      l.setLineWidth(10000);
      height += l.height();
    }
    layout.endLayout();
  }
  // Rounded up so that a fraction of a pixel still counts as needed space.
  return static_cast<int>(std::ceil(height));
}

// A name in Japanese is drawn from a fallback font with taller lines than the list's own: its
// entry must still show all three lines, also when a Latin entry sets the rows' height. Which
// Japanese font the system falls back to varies, so the list is given, in the main window's
// style, a taller one as its fallback.
TEST(UniverseListFonts, JapaneseNamesKeepAllThreeLines) {
  // Family and size match the list's style, so the comparison below measures candidates against
  // the font that really sets the rows.
  QFont list_font(QStringLiteral("DejaVu Sans Mono"));
  list_font.setPixelSize(12);
  QString tall;
  // The first family taller than the list's own is enough. With a font of equal or smaller height
  // the test would pass without checking anything, hence the skip when none is found.
  for (const QString& family : QFontDatabase::families(QFontDatabase::Japanese)) {
    QFont font(family);
    font.setPixelSize(12);
    if (QFontMetrics(font).height() > QFontMetrics(list_font).height()) {
      tall = family;
      break;
    }
  }
  if (tall.isEmpty()) {
    GTEST_SKIP() << "no Japanese font taller than the list's (tools/deps.sh installs one)";
  }
  QWidget host;
  // The found family comes second in the list: Latin text keeps the first font, and only
  // characters missing from it fall through to the taller one.
  host.setStyleSheet(
      DARK_STYLESHEET +
      QStringLiteral("QListView { font-family: 'DejaVu Sans Mono', '%1'; }").arg(tall));
  // The host owns the panel as its child and passes the style sheet down to it.
  auto* panel = new UniverseList(&host);
  host.resize(260, 600);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  // The view sizes every row like its last one, here a Latin name.
  panel->upsert_universe(make_record(1, 100, "10.0.0.1", "照明卓 B（舞台袖）"));
  panel->upsert_universe(make_record(2, 100, "10.0.0.2", "ラック C"));
  panel->upsert_universe(make_record(3, 100, "10.0.0.3", "Console A"));
  QApplication::processEvents();

  const test::ListProbe list(panel->findChild<QListView*>(QStringLiteral("universe_list")));
  for (int row = 0; row < list.count(); ++row) {
    const QString text = list.text(row);
    // padding 6 px above and below, and the 2 px border under each entry
    const int needed = text_height(text, list.view()->font()) + 12 + 2;
    EXPECT_GE(list.view()->visualRect(list.index(row)).height(), needed) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n10.0.0.%1").arg(row + 1)));
  }
}

TEST_F(UniverseListTest, SelectedEntryIsDrawnInItsStateColour) {
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a", {.timeout = true}));
  panel.resize(260, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  list().set_current_row(0);
  // Without the selection the row would be drawn on the plain background, and the red would prove
  // nothing about the selected state.
  ASSERT_TRUE(list().view()->selectionModel()->isSelected(list().index(0)));

  const QImage image = list().view()->viewport()->grab().toImage();
  const QRect rect = list().view()->visualRect(list().index(0));
  const QRgb shade = QColor("#ff4444").rgb();  // timed out: the list's red
  int state_pixels = 0;
  // Only pixels of exactly the red count. Smoothed glyph edges blend with the background and drop
  // out, so more than 20 hits means real strokes in that colour.
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      state_pixels += image.pixel(x, y) == shade ? 1 : 0;
    }
  }
  EXPECT_GT(state_pixels, 20);
}

// An entry that flips between two looks (in and out of conflict, selected or not) is drawn in
// the look it has now each time, and as a list that never showed the other look draws it.
TEST_F(UniverseListTest, AnEntryIsDrawnInTheLookItHasNow) {
  const UniverseData calm = make_record(1, 100, "10.0.0.1", "Desk");
  const UniverseData clash = make_record(1, 100, "10.0.0.1", "Desk", {.conflict = true});
  const auto shown = [](QListView* view) {
    QApplication::processEvents();
    return view->viewport()->grab(view->visualRect(view->model()->index(0, 0))).toImage();
  };
  panel.upsert_universe(calm);
  panel.resize(260, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  QListView* view = list().view();
  const QImage calm_image = shown(view);
  panel.upsert_universe(clash);
  const QImage clash_image = shown(view);
  EXPECT_NE(clash_image, calm_image);
  panel.upsert_universe(calm);
  EXPECT_EQ(shown(view), calm_image);
  list().set_current_row(0);
  const QImage selected_image = shown(view);
  EXPECT_NE(selected_image, calm_image);
  view->selectionModel()->clearSelection();
  view->selectionModel()->clearCurrentIndex();
  EXPECT_EQ(shown(view), calm_image);

  UniverseList fresh;
  fresh.upsert_universe(clash);
  fresh.resize(260, 300);
  fresh.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
  EXPECT_EQ(shown(fresh.findChild<QListView*>(QStringLiteral("universe_list"))), clash_image);
}

// An upsert repaints only a row whose text or colour changed.
TEST_F(UniverseListTest, OnlyChangedRowsAreReported) {
  for (int u = 1; u <= 3; ++u) {
    panel.upsert_universe(make_record(u, 100, "10.0.0.1", "a"));
  }
  // The spies start after the insertions, so only the updates below are counted.
  QSignalSpy changed(list().view()->model(), &QAbstractItemModel::dataChanged);
  QSignalSpy layout(list().view()->model(), &QAbstractItemModel::layoutChanged);
  for (int u = 1; u <= 3; ++u) {
    panel.upsert_universe(make_record(u, 100, "10.0.0.1", "a"));
  }
  EXPECT_EQ(changed.count(), 0);
  // The text stays the same here and only the colour turns grey, which must be enough for one
  // report. Universe 2 sits in row 1.
  panel.upsert_universe(make_record(2, 100, "10.0.0.1", "a", {.active = false}));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.front().at(0).toModelIndex().row(), 1);
  // No layout change means that none of the upserts sorted the list again.
  EXPECT_EQ(layout.count(), 0);
}

// An entry that goes back and forth between looks, through a change of priority and a restart
// under a new CID (which the text of a second source under one address and name shows), reads as
// a fresh list shows the same record.
TEST_F(UniverseListTest, AnEntryBackAndForthReadsAsItIsNow) {
  const Cid first{{1}};
  const Cid second{{2}};
  const auto record = [&first](int priority, bool conflict, const Cid& cid) {
    UniverseData data = make_record(1, priority, "10.0.0.1", "Desk", {.conflict = conflict});
    data.cid = cid;
    data.instance = first;
    return data;
  };
  const UniverseData steps[] = {
      record(100, false, first), record(100, true, first), record(100, false, first),
      record(100, true, first),  record(90, false, first), record(90, true, first),
      record(90, false, first),  record(90, true, second), record(90, false, second),
      record(90, true, second),
  };
  for (const UniverseData& step : steps) {
    SCOPED_TRACE(testing::Message() << "priority " << step.priority << ", conflict "
                                    << step.is_conflict << ", CID " << step.cid_str());
    panel.upsert_universe(step);
    UniverseList fresh;
    fresh.upsert_universe(step);
    const test::ListProbe shown(fresh.findChild<QListView*>(QStringLiteral("universe_list")));
    ASSERT_EQ(list().count(), 1);
    EXPECT_EQ(list().text(0).toStdString(), shown.text(0).toStdString());
    EXPECT_EQ(list().data(0, Qt::ForegroundRole), shown.data(0, Qt::ForegroundRole));
  }
}

// A changed entry is drawn again on its own: the list is neither laid out nor drawn again as a
// whole (which a list view does at every change of an entry, and which at a few changes a
// second on a busy network was most of what the window drew).
TEST_F(UniverseListTest, AChangedEntryAloneIsDrawnAgain) {
  for (int u = 1; u <= 3; ++u) {
    panel.upsert_universe(make_record(u, 100, "10.0.0.1", "a"));
  }
  panel.resize(260, 300);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  QListView* view = list().view();
  struct PaintWatch : QObject {
    QRegion painted;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) {
        painted += static_cast<QPaintEvent*>(event)->region();
      }
      return false;
    }
  } watch;
  QTest::qWait(20);
  view->viewport()->installEventFilter(&watch);
  panel.upsert_universe(make_record(2, 100, "10.0.0.1", "a", {.active = false}));
  QTest::qWait(20);  // a layout the view put off comes with the next turns of the event loop
  const QRect changed = view->visualRect(view->model()->index(1, 0));
  EXPECT_TRUE(watch.painted.contains(changed));
  EXPECT_FALSE(watch.painted.intersects(view->visualRect(view->model()->index(0, 0))));
  EXPECT_FALSE(watch.painted.intersects(view->visualRect(view->model()->index(2, 0))));

  // Scrolled to the end of a long list: a change out of sight draws nothing, one in sight its row.
  for (int u = 4; u <= 40; ++u) {
    panel.upsert_universe(make_record(u, 100, "10.0.0.1", "a"));
  }
  view->scrollToBottom();
  QTest::qWait(20);
  watch.painted = {};
  panel.upsert_universe(make_record(1, 100, "10.0.0.1", "a", {.active = false}));
  QTest::qWait(20);
  EXPECT_TRUE(watch.painted.isEmpty());
  panel.upsert_universe(make_record(40, 100, "10.0.0.1", "a", {.active = false}));
  QTest::qWait(20);
  const QRect last = view->visualRect(view->model()->index(39, 0));
  ASSERT_TRUE(view->viewport()->rect().intersects(last));
  EXPECT_TRUE(watch.painted.contains(last & view->viewport()->rect()));
}

// 10,000 entries, as a flooded network gives them: the list takes them and a refresh tick
// over all of them stays far from freezing the window. The figures are in the benchmark; the
// bound here only catches a return of per-row layout or re-sorting.
TEST_F(UniverseListTest, TenThousandEntries) {
  panel.resize(260, 800);
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  std::vector<UniverseData> records;
  for (int i = 0; i < 10000; ++i) {
    records.push_back(make_record(1 + i % 2500, 100,
                                  "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                                  "Source " + std::to_string(i)));
  }
  for (const UniverseData& r : records) {
    panel.upsert_universe(r);
  }
  QApplication::processEvents();
  ASSERT_EQ(list().count(), 10000);
  EXPECT_EQ(rows().front(), "1/10.0.0.0/Source 0");

  // With four rows to a universe, row 5000 is the first of universe 1251. That number is odd, so
  // the entry outlives the refresh below.
  list().set_current_row(5000);
  const SourceKey current = *panel.selected_key();
  QElapsedTimer timer;
  timer.start();
  for (UniverseData& r : records) {
    // Marks the even universes as timed out, which is half of all entries, so the refresh leaves
    // 5000.
    r.is_timeout = r.universe % 2 == 0;
    panel.upsert_universe(r);
  }
  QApplication::processEvents();
  button("sort_btn_source")->click();
  QApplication::processEvents();
  button("refresh_btn")->click();
  QApplication::processEvents();
  // The time covers the updates, a full sort by name and the mass removal, with events processed
  // after each so that deferred layout and painting count too.
  EXPECT_LT(timer.elapsed(), 20000);
  EXPECT_EQ(list().count(), 5000);
  // The current entry has to survive both the sort and the removal of thousands of rows around it.
  if (current.universe % 2 == 1) {
    EXPECT_EQ(panel.selected_key(), current);
  }
}

TEST_F(UniverseListTest, PanelLayout) {
  // Equal limits fix the width, so the widths passed to resize() in other tests have no effect on
  // a panel of its own and only the heights count.
  EXPECT_EQ(panel.minimumWidth(), 280);
  EXPECT_EQ(panel.maximumWidth(), 280);
  EXPECT_EQ(button("refresh_btn")->text(), QStringLiteral("Refresh"));
  EXPECT_EQ(button("sort_btn_universe")->text(), QStringLiteral("Universe"));
  EXPECT_EQ(button("sort_btn_source")->text(), QStringLiteral("SrcName"));
  EXPECT_TRUE(button("sort_btn_universe")->isChecked());
  EXPECT_FALSE(button("sort_btn_source")->isChecked());
  EXPECT_EQ(list().view()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(panel.selected_universe(), std::nullopt);
}

}  // namespace
}  // namespace tessara
