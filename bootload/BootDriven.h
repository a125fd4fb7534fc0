// Driven mode of the boot loader page: another page (the production test console) lends
// its terminal's port, chooses the boot file, starts the run and waits for it to end.
#pragma once

#include <string>

namespace ol {

// Implemented by the driving page.
class BootDriver {
 public:
  virtual ~BootDriver() = default;
  // The driving page's completion event: the run ended (succeeded: the board and its
  // monitor program were written), or could not start (false).
  virtual void BootRunDone(bool succeeded) = 0;
  // The first 8 characters of the board's identity text after a type-32 run.
  virtual void SetTerminalIdentity(const std::string& id8) = 0;
};

// Offered by the boot loader page (on the UI thread).
class BootDriven {
 public:
  virtual ~BootDriven() = default;
  // The driving page; null detaches it.
  virtual void SetDriver(BootDriver* driver) = 0;
  // The boot-file choice for a path already known (refusals shown as message boxes).
  virtual bool ChooseBootFile(const std::string& path) = 0;
  // The port list becomes this one selected port, and the driven flag is set.
  virtual void SetDrivenPort(const std::string& portText) = 0;
  // Start. False when the run could not start (BootRunDone has then been called).
  virtual bool StartDriven() = 0;
  // A driven run is still under way (its end not yet handled by this page).
  virtual bool Driven() const = 0;
  // Stops a driven run (nothing when the page runs for itself).
  virtual void CancelDriven() = 0;
};

}  // namespace ol
