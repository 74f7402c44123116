/*
 * Turns UTF-8 text into code page 866 bytes with iconv, and pads such text with blanks into
 * fixed-width columns.
 */
#include <iconv.h>

#include <cerrno>

#include "client/runtime/platform/systools/oem_text.h"

namespace vantora::platform {

std::string EncodeOem(std::string_view utf8) {
  iconv_t cd = ::iconv_open("CP866", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  // Code page 866 spends one byte on a character and UTF-8 at least one, so the input's size is
  // room enough, the '?' marks included.
  std::string out(utf8.size() + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* dst = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (::iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // A character the code page lacks: one '?' for its whole UTF-8 sequence.
    *dst++ = '?';
    --out_left;
    ++in;
    --in_left;
    while (in_left > 0 && (static_cast<unsigned char>(*in) & 0xC0) == 0x80) {
      ++in;
      --in_left;
    }
  }
  ::iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string OemColumn(std::string_view utf8, size_t width) {
  std::string column = EncodeOem(utf8);
  // Text that fills its column still gets one blank, so neighbours never touch: "abcd" at width 4
  // becomes "abcd ".
  column.append(column.size() < width ? width - column.size() : 1, ' ');
  return column;
}

}  // namespace vantora::platform
