// A page whose work is not part of this version yet: it shows its tab title and a plain
// note, runs nothing, and never holds up closing the window.
#pragma once

#include <QString>
#include <QWidget>

#include "shell/WorkPage.h"

class CPlaceholderPage : public QWidget, public CWorkPage {
  Q_OBJECT

 public:
  explicit CPlaceholderPage(const QString& title, QWidget* parent = nullptr);

  QString Title() const { return title; }

  QString PageTitle() const override { return title; }
  QWidget* PageWidget() override { return this; }
  bool AskToStop() override { return true; }
  void StopNow() override {}
  bool WaitIdle(int) override { return true; }

 private:
  QString title;
};
