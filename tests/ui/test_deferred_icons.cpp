// The standard icons the main window's style reads only once they are drawn: each looks and
// measures exactly as the base style's own, however it is asked, even after that style is gone.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QStyleFactory>
#include <memory>

#include "ui/deferred_icons.h"
#include "widget_test_app.h"

namespace tessara {
namespace {

// Paints the icon through a QPainter onto a cleared image, so two icons can be compared pixel by
// pixel. `side` is in logical units: side 16 at scale 2.0 gives a 32 x 32 pixel image.
QImage drawn(const QIcon& icon, int side, qreal scale = 1.0) {
  QImage image(QSize(side, side) * scale, QImage::Format_ARGB32_Premultiplied);
  // Set before the painter opens, so that the side x side rectangle below covers the whole image
  // at any scale.
  image.setDevicePixelRatio(scale);
  // A new QImage holds uninitialised pixels; without this, equal icons could compare as different.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  icon.paint(&painter, QRect(0, 0, side, side));
  return image;
}

TEST(DeferredIconStyle, EachIconLooksAndMeasuresAsTheBaseStylesOwn) {
  DeferredIconStyle* style = deferred_icon_style();
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(deferred_icon_style(), style);  // one for the application
  const QStyle::StandardPixmap icons[] = {
      QStyle::SP_ToolBarHorizontalExtensionButton,
      QStyle::SP_TitleBarNormalButton,
      QStyle::SP_DockWidgetCloseButton,
      QStyle::SP_ArrowLeft,
      QStyle::SP_ArrowRight,
      QStyle::SP_MessageBoxWarning,
      QStyle::SP_DialogSaveButton,
      QStyle::SP_LineEditClearButton,
  };
  for (const QStyle::StandardPixmap which : icons) {
    SCOPED_TRACE(static_cast<int>(which));
    const QIcon base = style->baseStyle()->standardIcon(which);
    const QIcon deferred = style->standardIcon(which);
    // Compared rather than required to be false: an icon the base style lacks must be missing here
    // too.
    EXPECT_EQ(deferred.isNull(), base.isNull());
    EXPECT_EQ(deferred.availableSizes(), base.availableSizes());
    for (const int side : {16, 24, 32}) {
      EXPECT_EQ(deferred.actualSize(QSize(side, side)), base.actualSize(QSize(side, side)));
      // pixmap() and paint() are separate ways into an icon, so both are compared, each at scale 1
      // and 2.
      EXPECT_EQ(deferred.pixmap(side).toImage(), base.pixmap(side).toImage()) << side;
      EXPECT_EQ(drawn(deferred, side), drawn(base, side)) << side;
      EXPECT_EQ(drawn(deferred, side, 2.0), drawn(base, side, 2.0)) << side;
      EXPECT_EQ(deferred.pixmap(QSize(side, side), 2.0).toImage(),
                base.pixmap(QSize(side, side), 2.0).toImage())
          << side;
    }
  }
}

TEST(DeferredIconStyle, AnIconMadeBeforeItsStyleWentIsReadFromTheApplicationsStyle) {
  auto style = std::make_unique<DeferredIconStyle>(QStyleFactory::create(QStringLiteral("Fusion")));
  // Not drawn until the style is gone, so its first drawing has to manage without that style.
  const QIcon icon = style->standardIcon(QStyle::SP_ArrowRight);
  // Copies of a QIcon share their data; this one must outlive the style as well.
  const QIcon copy = icon;  // NOLINT(performance-unnecessary-copy-initialization)
  style.reset();
  const QIcon application = QApplication::style()->standardIcon(QStyle::SP_ArrowRight);
  // A null icon paints nothing, and two blank images would match without proving anything.
  ASSERT_FALSE(application.isNull());
  EXPECT_FALSE(icon.isNull());
  EXPECT_EQ(drawn(icon, 16), drawn(application, 16));
  EXPECT_EQ(drawn(copy, 16), drawn(application, 16));
}

}  // namespace
}  // namespace tessara
