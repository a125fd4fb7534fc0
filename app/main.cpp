// The Orchardline production tool: one main window with the six work pages; the
// program ends when the window closes.
//
//   orchardline [--demo]
//
// --demo: demonstration mode for a machine without a terminal. The program works in the
// demonstration's own data folder ("demo/" below the usual one), which gets a
// demonstration installation and a simulated terminal on COM9 (sim/Demo.h); the
// operator's settings are never written. What to choose and where the files are is
// printed, and the terminal stops with the window.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/Pages.h"
#include "sim/Demo.h"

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
  bool demo = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--demo") == 0) demo = true;

  if (!HaveDisplay()) {
    std::fprintf(stderr,
                 "orchardline: no display found (DISPLAY is not set). Start it in a desktop "
                 "session, or run the jobs without a window with orchardline-cli.\n");
    return 1;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orchardline"));

  // The interface is Chinese; Qt's own dialogs (file chooser, standard buttons) follow it
  // when Qt's translations are installed. Without them they stay in English.
  QTranslator qtTranslator;
  const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  if (qtTranslator.load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), translations) ||
      qtTranslator.load(chinese, QStringLiteral("qt"), QStringLiteral("_"), translations)) {
    app.installTranslator(&qtTranslator);
  }

  ol::sim::DemoTerminal demoTerminal;
  if (demo) {
    std::string error;
    if (demoTerminal.Start(&error)) {
      std::printf("%s", demoTerminal.Describe().c_str());
    } else {
      // The tool itself still works; only the demonstration is missing.
      std::fprintf(stderr, "orchardline: the demonstration could not be set up: %s\n", error.c_str());
    }
    std::fflush(stdout);
  }

  // The window runs modally; its result (closed) is not an error.
  {
    const std::unique_ptr<CMainDialog> mainDialog = ol::app::CreateMainWindow();
    mainDialog->exec();
  }
  if (demoTerminal.Running()) {
    std::printf("Demonstration: %zu download(s) completed; the simulated terminal stops.\n",
                demoTerminal.CompletedDownloads());
    demoTerminal.Stop();
  }
  return 0;
}
