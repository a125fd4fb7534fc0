#include <QApplication>
#include <QLabel>
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel l("生产工具 V2.20");
  l.show();
  return app.exec();
}
