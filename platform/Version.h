// The tool's version: one definition for the window title, the About box and
// orchardline-cli --version.
#pragma once

namespace ol {

inline constexpr const char* kVersion = "2.20";
inline constexpr const char* kVersionText = "V2.20";

}  // namespace ol
