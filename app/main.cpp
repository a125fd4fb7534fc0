// The Orchardline production tool: one main window with the six work pages; the
// program ends when the window closes.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "shell/MainDialog.h"

namespace {

// Without a display Qt would abort with its own message; say plainly what is missing.
bool HaveDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;  // the caller chose a platform explicitly
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && *x11) || (wayland && *wayland);
}

}  // namespace

int main(int argc, char** argv) {
  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "orchardline: no display found (DISPLAY is not set). Start it in a desktop "
                 "session, or run the jobs without a window with orchardline-cli.\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orchardline"));

  // The window runs modally; its result (closed) is not an error.
  CMainDialog mainDialog;
  mainDialog.exec();
  return 0;
}
