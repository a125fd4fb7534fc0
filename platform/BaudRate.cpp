// Baud rates that termios has no B-constant for (28800 among the rates the pages offer)
// go through the termios2 interface with BOTHER. Kept in its own file because
// <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace ol::detail {

bool SetOtherBaud(int fd, uint32_t baud) {
  struct termios2 t2 {};
  if (ioctl(fd, TCGETS2, &t2) != 0) return false;
  t2.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t2.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t2.c_ospeed = baud;
  t2.c_ispeed = baud;
  return ioctl(fd, TCSETS2, &t2) == 0;
}

uint32_t GetActualBaud(int fd) {
  struct termios2 t2 {};
  if (ioctl(fd, TCGETS2, &t2) != 0) return 0;
  return t2.c_ospeed;
}

}  // namespace ol::detail
