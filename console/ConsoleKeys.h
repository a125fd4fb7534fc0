// The console's keyboard mapping: which byte a key press sends to the terminal.
// A pure function; the page translates its toolkit's key event into KeyPress.
#pragma once

#include <cstdint>

namespace ol::console {

enum class Key : uint16_t {
  Other = 0,  // a key not listed below; nativeCode is sent when it fits a byte
  // Letters 'A'..'Z' and the main block's digits '0'..'9' use their ASCII codes.
  // Punctuation keys of the main block, by their unshifted character:
  Grave = '`', Minus = '-', Equal = '=', BracketLeft = '[', BracketRight = ']',
  Backslash = '\\', Semicolon = ';', Apostrophe = '\'', Comma = ',', Period = '.', Slash = '/',
  Space = ' ',
  // Named keys (outside ASCII).
  Enter = 0x100, Backspace, Escape, Delete, Tab,
  Shift, Control, Alt, CapsLock,
  // Keypad: digits and operators (keypad flag not needed for these).
  Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9,
  KpMultiply, KpAdd, KpSubtract, KpDecimal, KpDivide, KpEnter,
};

struct KeyPress {
  Key key = Key::Other;
  bool shift = false;     // Shift held
  bool control = false;   // Ctrl held
  bool alt = false;       // Alt held
  bool tabHeld = false;   // Tab held down while this key is pressed
  bool capsHeld = false;  // Caps Lock held down
  bool capsOn = false;    // Caps Lock toggled on
  uint32_t nativeCode = 0;  // the platform's key code, for Key::Other
};

inline Key LetterKey(char upper) { return static_cast<Key>(upper); }

// The byte for the key press, or -1 when nothing is sent (Ctrl, Alt, Tab or Caps Lock
// held, Shift itself, a key with no byte).
int MapKey(const KeyPress& press);

}  // namespace ol::console
