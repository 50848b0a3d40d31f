#pragma once

#include <ostream>
#include <string>
#include <string_view>

// Entry names and tag texts hold whatever bytes the files were given, and a terminal obeys the
// controls among them: a title could clear the screen, set the window title or fill the
// clipboard. On a terminal the report shows such bytes instead; anywhere else (a pipe, a file)
// it writes every byte as it is, for scripts.

// `text` with every byte that could drive a terminal written as `\xHH` (two lowercase hex
// digits naming the byte): the C0 controls (tab and line breaks too) and DEL, each byte that
// is not part of valid UTF-8 (overlong forms, surrogates, past U+10FFFF, cut short, a raw 8-bit
// control such as 0x9b), and each byte of the C1 controls U+0080-U+009F, of the line and
// paragraph separators U+2028-U+2029 and of the bidi controls, which reorder what follows.
// Printable UTF-8 and the backslash stay as they are.
std::string escapedForTerminal(std::string_view text);
// Writes escapedForTerminal(text) to `out`, without making it first.
void writeForTerminal(std::ostream& out, std::string_view text);

// A text from the folder as the report writes it: unchanged, or escaped for a terminal.
struct FolderText {
  std::string_view text;
  bool onTerminal;
};

inline std::ostream& operator<<(std::ostream& out, const FolderText& t) {
  if (t.onTerminal)
    writeForTerminal(out, t.text);
  else
    out << t.text;
  return out;
}
