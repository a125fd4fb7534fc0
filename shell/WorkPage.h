// What the main window knows of a work page: its tab title, its widget, and how to stop it.
//
// app/ creates the pages and hands them to the main window in tab order; the window
// includes no subsystem header. Its close asks every page (AskToStop), then stops them
// (StopNow) and waits for each with a bound (WaitIdle), keeping the window responsive.
//
// A page owns its widget (usually the page is the widget). The main window owns the
// pages it was given and destroys them in reverse tab order, so a page that drives
// another (the "其他" page, last) goes before the pages it drives.
#pragma once

#include <QString>
#include <memory>

class QWidget;

class CWorkPage {
 public:
  virtual ~CWorkPage() = default;
  virtual QString PageTitle() const = 0;
  virtual QWidget* PageWidget() = 0;
  // On the UI thread. Idle: true at once, nothing asked. While a job runs the page may
  // ask the operator; true when the stop request is now set (or nothing runs any more).
  virtual bool AskToStop() = 0;
  // Sets the stop request without asking (any run the page is busy with, its own or one
  // it runs for a driving page).
  virtual void StopNow() = 0;
  // Waits until no job runs; false when timeoutMs ran out first (0: just look). On the UI
  // thread the wait keeps the event loop turning.
  virtual bool WaitIdle(int timeoutMs) = 0;
};

// One tab of the main window: the page and the id of the dialog template it stands for.
struct CPageSlot {
  std::unique_ptr<CWorkPage> page;
  int templateId = 0;
};
