// The command line: the options that come first, and the capture's name that
// follows them.
#pragma once

#include <string>
#include <string_view>

#include "text.h"

namespace linksift {

// What the options of a run ask for; all off gives the run of old.
struct RunOptions {
  bool batch = false;     // -b, --batch: standard input is never read
  bool all = false;       // -a, --all: every item of a line
  bool only_new = false;  // -n, --new: only items no earlier run reported
  bool utf8 = false;      // -u, --utf8: links2.txt and a redirected log in UTF-8
  Encoding encoding = Encoding::cp437;  // -e NAME, --encoding NAME
};

struct CommandLine {
  enum class Asks { run, help, version, error };
  Asks asks = Asks::run;
  RunOptions options;
  // The text after the options (and after "--"), blanks around it dropped:
  // the capture's name as typed, or empty for the default one.
  Text capture_name;
  // The command text as typed, blanks around it dropped.
  Text typed;
  // For Asks::error: the one line for standard error, without "linksift: ".
  std::string error;
};

// Reads the command text (the words after the program's name, joined by
// single spaces, or on Windows the rest of the command line as typed).
// Options are the words that begin with "-", up to the word "--", which is
// dropped, or the first word that does not; the rest is the capture's name.
// A help or version option answers at once; an unknown or malformed option
// is an error that names it.
CommandLine parse_command_line(std::string_view command_text);

// The name of an encoding as options give it, in any letter case; false for
// none of them.
bool encoding_from_name(std::string_view name, Encoding& encoding);

// Exit status of a command line the program cannot take.
constexpr int kExitUsage = 2;

}  // namespace linksift
