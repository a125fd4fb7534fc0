// A page whose work is not part of this version yet: it shows its tab title and a plain
// note, runs nothing, and never holds up closing the window.
#pragma once

#include <QString>
#include <QWidget>

#include "shell/StoppablePage.h"

class QLabel;

class CPlaceholderPage : public QWidget, public CStoppablePage {
  Q_OBJECT

 public:
  explicit CPlaceholderPage(const QString& title, QWidget* parent = nullptr);

  bool QueryStop() override { return true; }
  QString Title() const { return title; }

 private:
  QString title;
};
