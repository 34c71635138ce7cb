#include "ui/deferred_icons.h"

#include <QApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <memory>
#include <utility>

namespace tessara {
namespace {

// Stands for the base style's icon, and reads it the first time anything about it is asked.
// Copies share what was read.
class DeferredIconEngine : public QIconEngine {
 public:
  DeferredIconEngine(QPointer<const QStyle> style, QStyle::StandardPixmap which)
      : loaded_(std::make_shared<Loaded>(Loaded{std::move(style), which, {}, false})) {}

  // The engine is asked in device pixels; the icon it stands for is asked at a ratio of 1, so that
  // the screen's ratio is not applied twice.
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    icon().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, 1.0, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    const QSize logical = size / scale;
    if (scale > 1.0 && logical * scale == size) {
      return icon().pixmap(logical, scale, mode, state);
    }
    return pixmap(size, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().isNull() ? QSize() : pixmap(size, mode, state).size();
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  QString iconName() override { return icon().name(); }
  bool isNull() override { return icon().isNull(); }
  QString key() const override { return QStringLiteral("DeferredIconEngine"); }
  QIconEngine* clone() const override { return new DeferredIconEngine(*this); }

 private:
  struct Loaded {
    QPointer<const QStyle> style;
    QStyle::StandardPixmap which;
    QIcon icon;
    bool read;
  };

  QIcon& icon() {
    Loaded& loaded = *loaded_;
    if (!loaded.read) {
      loaded.read = true;
      // Without its style (gone with the application), the application's own gives it.
      const QStyle* style = loaded.style ? loaded.style.data() : QApplication::style();
      loaded.icon = style->standardIcon(loaded.which);
      loaded.style = nullptr;
    }
    return loaded.icon;
  }

  std::shared_ptr<Loaded> loaded_;
};

}  // namespace

QIcon DeferredIconStyle::standardIcon(StandardPixmap icon, const QStyleOption* option,
                                      const QWidget* widget) const {
  if (option != nullptr) {
    // An option says how to draw it (direction, state): made as asked, at once.
    return QProxyStyle::standardIcon(icon, option, widget);
  }
  return QIcon(new DeferredIconEngine(QPointer<const QStyle>(baseStyle()), icon));
}

DeferredIconStyle* deferred_icon_style() {
  static QPointer<DeferredIconStyle> style;
  if (style.isNull()) {
    style = new DeferredIconStyle();
    // Goes with the application, whose widgets it draws.
    style->setParent(qApp);
  }
  return style.data();
}

}  // namespace tessara
