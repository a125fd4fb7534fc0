/*
 * Maps a toolkit-neutral key press to the one byte the terminal receives, or -1. Modifier and lock
 * keys are filtered first, then named and keypad keys, then letters by Shift and Caps Lock, then
 * US-layout shifting of the ASCII keys.
 */
#include "console/ConsoleKeys.h"

namespace ol::console {

namespace {

// Shifted characters of the US layout's digit and punctuation keys.
int Shifted(int c) {
  switch (c) {
    case '`': return '~';
    case '1': return '!';
    case '2': return '@';
    case '3': return '#';
    case '4': return '$';
    case '5': return '%';
    case '6': return '^';
    case '7': return '&';
    case '8': return '*';
    case '9': return '(';
    case '0': return ')';
    case '-': return '_';
    case '=': return '+';
    case '[': return '{';
    case ']': return '}';
    case '\\': return '|';
    case ';': return ':';
    case '\'': return '"';
    case ',': return '<';
    case '.': return '>';
    case '/': return '?';
    default: return c;
  }
}

}  // namespace

int MapKey(const KeyPress& p) {
  // Any held Ctrl, Alt, Tab or Caps Lock suppresses every key, the letters included.
  if (p.control || p.alt || p.tabHeld || p.capsHeld) return -1;
  const auto k = static_cast<uint16_t>(p.key);
  switch (p.key) {
    case Key::Shift:
    case Key::Control:
    case Key::Alt:
    case Key::CapsLock:
    case Key::Tab:
      return -1;
    case Key::Enter:
    case Key::KpEnter:
      return 0x0D;
    case Key::Backspace: return 0x08;
    case Key::Escape: return 0x1B;
    case Key::Delete: return 0x7F;
    case Key::Space: return 0x20;
    case Key::KpMultiply: return '*';
    case Key::KpAdd: return '+';
    case Key::KpSubtract: return '-';
    case Key::KpDecimal: return '.';
    case Key::KpDivide: return '/';
    case Key::Other:
      return p.nativeCode <= 0xFF ? static_cast<int>(p.nativeCode) : -1;
    default:
      break;
  }
  if (k >= static_cast<uint16_t>(Key::Kp0) && k <= static_cast<uint16_t>(Key::Kp9))
    return '0' + (k - static_cast<uint16_t>(Key::Kp0));
  if (k >= 'A' && k <= 'Z') {
    // Shift and Caps Lock cancel out: 'A' with both gives 'a'.
    const bool upper = p.shift != p.capsOn;
    return upper ? k : k + ('a' - 'A');
  }
  // Digits and punctuation keys use their ASCII codes, so Shift with '1' sends '!'. A named key's
  // code, from 0x100 up, is never sent.
  if (k < 0x80) return p.shift ? Shifted(k) : k;
  return -1;
}

}  // namespace ol::console
