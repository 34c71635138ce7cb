/*
 * Sets up logging before Qt, then runs an empty window's event loop until exit.
 */
#include <QApplication>
#include <QWidget>

#include "core/logger.h"

int main(int argc, char* argv[]) {
  tessara::logger::setup(false, argv[0]);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tessara");
  QWidget window;
  window.show();
  return QApplication::exec();
}
