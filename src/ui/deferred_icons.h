#pragma once

#include <QIcon>
#include <QProxyStyle>

namespace tessara {

// The application's style, except that a standard icon (the menu bar's overflow arrow, a dock's
// float and close buttons, a tab bar's scroll arrows) is read only once it is drawn or measured.
// Asked for, such an icon is made from image files, and the first one made loads every image
// format plugin: the main window asks for several that it shows only on a narrow window or an
// open panel, and reading them held up its first picture by about a millisecond.
class DeferredIconStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QIcon standardIcon(StandardPixmap icon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

// The one instance for the application's lifetime (a widget does not own its style).
DeferredIconStyle* deferred_icon_style();

}  // namespace tessara
