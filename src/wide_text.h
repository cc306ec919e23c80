// Texts for a system whose interfaces take UTF-16: each byte as its code page
// 437 glyph and back, the screen form of a logged line, the command line's
// tail, and the key of a console key event. Pure rules, no system calls.
#pragma once

#include <string>
#include <string_view>

#include "console.h"
#include "text.h"

namespace linksift {

// Appends every byte of `text` as its code page 437 glyph (0x41 as "A", 0x81
// as "ü", 0x01 as a smiling face). Every glyph is one UTF-16 unit.
void append_glyphs_utf16(std::string_view text, std::u16string& out);

// Appends the screen form of one logged line, its texts characters in
// `encoding`: every CR and every LF as one CR LF, every other character as
// shown_code_point gives it (in code page 437 every byte as its glyph), and
// a CR LF at the end.
void format_console_line(std::string_view text, std::u16string& out,
                         Encoding encoding = Encoding::cp437);

// The byte whose glyph is `unit`. A control character (below U+0020, and
// U+007F) stands for itself as well; a character code page 437 has no glyph
// for is "?".
char cp437_byte_of(char16_t unit);

// Every UTF-16 unit of `wide` as its byte; a surrogate pair is one "?".
Text cp437_from_utf16(std::u16string_view wide);

// The command line after the program's name, as typed, except that the
// blanks and tabs that part it from the name are dropped and so is every
// double quote (no file name holds one; a console user quotes a name with
// blanks in it). The program's name is the first word, or, when it starts
// with a double quote, the text up to and with the next one.
std::u16string command_tail(std::u16string_view command_line);

// What one key event of a console gives: nothing for a release or a key that
// only modifies others (Shift, Ctrl, Alt, the lock keys); the character's
// byte for a key with a character (Escape is "\x1b"); NUL and the scan code
// for a function or cursor key.
Key console_key(bool key_down, unsigned virtual_key, unsigned scan_code,
                char16_t character);

}  // namespace linksift
