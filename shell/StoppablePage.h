// What the main window asks of its first page (the terminal software download page)
// before it closes: whether a running job may be abandoned. The page answers at once
// when it is idle; while a job runs it may ask the operator. True lets the window close.
//
// After a yes the window closes and is destroyed while the page's worker may not have
// reached its next check yet: the page's destructor must stop its worker and wait for it
// (with a bound) before the page's port and state go away.
#pragma once

class CStoppablePage {
 public:
  virtual ~CStoppablePage() = default;
  virtual bool QueryStop() = 0;
};
