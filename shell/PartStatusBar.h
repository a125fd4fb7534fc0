// A status bar of three fixed-width parts, each ending at the given right edge (pixels from
// the left), as the pages with a status bar lay it out.
#pragma once

#include <QLabel>
#include <QStatusBar>

inline QStatusBar* MakePartStatusBar(QWidget* parent, const int (&edges)[3], QLabel* (&parts)[3]) {
  auto* bar = new QStatusBar(parent);
  bar->setSizeGripEnabled(false);
  int left = 0;
  for (int i = 0; i < 3; ++i) {
    parts[i] = new QLabel(bar);
    parts[i]->setFixedWidth(edges[i] - left);
    left = edges[i];
    bar->addWidget(parts[i]);
  }
  return bar;
}
