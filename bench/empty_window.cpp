// The yardstick of bench_screen's start-up: a program that shows an empty QMainWindow of the
// given size and waits, linked against Qt Widgets alone.
//
//   empty_window WIDTH HEIGHT

#include <QApplication>
#include <QMainWindow>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  QApplication app(argc, argv);
  QMainWindow window;
  window.resize(std::atoi(argv[1]), std::atoi(argv[2]));
  window.show();
  return QApplication::exec();
}
