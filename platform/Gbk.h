// GBK <-> UTF-8 through iconv. Inside the program texts are UTF-8; GBK bytes are what
// travels on the line and in the files where the original wrote code page 936.
#pragma once

#include <string>

namespace ol {

// Invalid or cut input never throws: bad sequences become '?' and ok (when given) is false.
std::string GbkToUtf8(const std::string& gbk, bool* ok = nullptr);
std::string Utf8ToGbk(const std::string& utf8, bool* ok = nullptr);

}  // namespace ol
