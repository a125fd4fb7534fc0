// What the main window knows of a work page: its tab title, its widget, and how to stop it.
//
// app/ creates the pages and hands them to the main window as CWorkPage pointers; the
// window includes no subsystem header. Its close asks every page (AskToStop), then stops
// them (StopNow) and waits for each with a bound (WaitIdle).
#pragma once

#include <QString>

class QWidget;

class CWorkPage {
 public:
  virtual ~CWorkPage() = default;
  virtual QString PageTitle() const = 0;
  virtual QWidget* PageWidget() = 0;
  // Idle: true at once. While a job runs the page may ask the operator; true when the
  // stop request is now set (or nothing runs any more).
  virtual bool AskToStop() = 0;
  // Sets the stop request without asking.
  virtual void StopNow() = 0;
  // Waits until no job runs; false when timeoutMs ran out first.
  virtual bool WaitIdle(int timeoutMs) = 0;
};
