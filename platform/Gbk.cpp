#include "platform/Gbk.h"

#include <iconv.h>

#include <cerrno>

namespace ol {
namespace {

// Length of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Converts with iconv; an invalid sequence becomes '?' and is skipped (one byte of GBK,
// one character of UTF-8), a sequence cut at the end becomes '?' and ends the text.
std::string Convert(const char* to, const char* from, const std::string& in, bool fromUtf8,
                    bool* ok) {
  bool good = true;
  std::string out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (ok) *ok = false;
    return out;
  }
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    good = false;
    out += '?';
    if (errno == EINVAL) break;  // cut at the end
    // EILSEQ (or anything else): skip the offending sequence and go on.
    size_t skip = fromUtf8 ? Utf8Length(static_cast<unsigned char>(*src)) : 1;
    if (skip > srcLeft) skip = srcLeft;
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  if (ok) *ok = good;
  return out;
}

}  // namespace

std::string GbkToUtf8(const std::string& gbk, bool* ok) {
  return Convert("UTF-8", "GBK", gbk, false, ok);
}

std::string Utf8ToGbk(const std::string& utf8, bool* ok) {
  return Convert("GBK", "UTF-8", utf8, true, ok);
}

}  // namespace ol
