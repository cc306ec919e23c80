// The command line: which words are options, what they ask for, and the
// errors that name the word at fault.

#include <gtest/gtest.h>

#include "options.h"

namespace linksift {
namespace {

// Every row checks all six results, so an option that sets a field it should not is caught as well
// as one that sets nothing. A row without -e expects cp437, the default.
TEST(CommandLine, OptionsComeFirstAndTheRestIsTheName) {
  static const struct {
    // The command line as one string, not split into arguments. Blanks around the name are dropped
    // but those inside it stay: "-a --  two  words " gives "two  words", with both inner blanks.
    const char* text;
    const char* name;
    // The flag utf8 and the encoding are set apart from each other: "-a -n -u" sets utf8 and
    // leaves the encoding at cp437, while "-e utf8" changes the encoding and leaves utf8 false.
    bool batch, all, only_new, utf8;
    // When -e is repeated the last one counts: "-e iso-8859-1 -e cp850 x" gives cp850.
    Encoding encoding;
  } cases[] = {
      {"", "", false, false, false, false, Encoding::cp437},
      {"  my capture.txt ", "my capture.txt", false, false, false, false, Encoding::cp437},
      {"-b cap.txt", "cap.txt", true, false, false, false, Encoding::cp437},
      {"--batch --all --new --utf8 cap.txt", "cap.txt", true, true, true, true, Encoding::cp437},
      {"-a -n -u", "", false, true, true, true, Encoding::cp437},
      {"-e UTF-8 cap.txt", "cap.txt", false, false, false, false, Encoding::utf8},
      {"--encoding latin-1 cap.txt", "cap.txt", false, false, false, false, Encoding::latin1},
      {"--encoding=Cp1252 cap.txt", "cap.txt", false, false, false, false, Encoding::cp1252},
      {"-e iso-8859-1 -e cp850 x", "x", false, false, false, false, Encoding::cp850},
      {"-e utf8", "", false, false, false, false, Encoding::utf8},
      // After "--" or the first word without "-", every word is the name.
      {"-- -b", "-b", false, false, false, false, Encoding::cp437},
      {"-a --  two  words ", "two  words", false, true, false, false, Encoding::cp437},
      {"cap.txt -b", "cap.txt -b", false, false, false, false, Encoding::cp437},
      {"./-b", "./-b", false, false, false, false, Encoding::cp437},
      {"-b -- --", "--", true, false, false, false, Encoding::cp437},
      {"d\x81r/x.txt", "d\x81r/x.txt", false, false, false, false, Encoding::cp437},
  };
  for (const auto& c : cases) {
    const CommandLine command = parse_command_line(c.text);
    // ASSERT ends the whole test at the first row that is not a run, so later rows go unchecked;
    // the parser's own error is printed to show why.
    ASSERT_EQ(command.asks, CommandLine::Asks::run) << c.text << ": " << command.error;
    // An empty name is a valid result, not an error: "" and "-a -n -u" both ask for a run.
    EXPECT_EQ(command.capture_name, c.name) << c.text;
    EXPECT_EQ(command.options.batch, c.batch) << c.text;
    EXPECT_EQ(command.options.all, c.all) << c.text;
    EXPECT_EQ(command.options.only_new, c.only_new) << c.text;
    EXPECT_EQ(command.options.utf8, c.utf8) << c.text;
    EXPECT_EQ(command.options.encoding, c.encoding) << c.text;
  }
}

// The messages are compared whole, so any change of wording, the list of character sets included,
// must be made here too.
TEST(CommandLine, ErrorsNameTheWordAndPointToTheHelp) {
  static const struct {
    const char* text;
    // An unknown set given as "--encoding=utf-16" is reported under "--encoding" alone, but with
    // nothing after the sign the word keeps it: "--encoding=". There the next word, "x", is not
    // taken as the value.
    const char* error;
  } cases[] = {
      {"-x cap.txt", "-x: unknown option; a capture whose name begins with \"-\" is written after -- "
                     "or as ./-x (see linksift --help)"},
      {"--bach cap.txt", "--bach: unknown option; a capture whose name begins with \"-\" is written "
                         "after -- or as ./--bach (see linksift --help)"},
      {"-ba cap.txt", "-ba: unknown option (options are not joined: write -b -a) (see linksift --help)"},
      {"- cap.txt", "-: not an option; a capture named so is written ./- (see linksift --help)"},
      {"-e", "-e: a character set must follow: cp437, cp850, cp1252, latin1, utf-8 (see linksift --help)"},
      {"-a --encoding  ", "--encoding: a character set must follow: cp437, cp850, cp1252, latin1, utf-8 "
                          "(see linksift --help)"},
      {"--encoding= x", "--encoding=: a character set must follow: cp437, cp850, cp1252, latin1, utf-8 "
                        "(see linksift --help)"},
      {"-e koi8-r x", "-e: unknown character set \"koi8-r\": one of cp437, cp850, cp1252, latin1, utf-8 "
                      "(see linksift --help)"},
      {"--encoding=utf-16 x", "--encoding: unknown character set \"utf-16\": one of cp437, cp850, cp1252, "
                              "latin1, utf-8 (see linksift --help)"},
      {"-B x", "-B: unknown option; a capture whose name begins with \"-\" is written after -- or as "
               "./-B (see linksift --help)"},
  };
  for (const auto& c : cases) {
    const CommandLine command = parse_command_line(c.text);
    EXPECT_EQ(command.asks, CommandLine::Asks::error) << c.text;
    EXPECT_EQ(command.error, c.error) << c.text;
  }
}

// Words are read from the left and the first that settles the answer wins: "--help -x" is help,
// "-x --help" an error.
TEST(CommandLine, HelpAndVersionAnswerAtOnce) {
  static const struct {
    const char* text;
    // "/?" asks for help only when it stands alone; "/? x" is a run.
    CommandLine::Asks asks;
  } cases[] = {
      {"--help", CommandLine::Asks::help},      {" -h ", CommandLine::Asks::help},
      {"-a --help x", CommandLine::Asks::help}, {"/?", CommandLine::Asks::help},
      {"--version", CommandLine::Asks::version}, {"--help -x", CommandLine::Asks::help},
      {"-x --help", CommandLine::Asks::error},  {"/? x", CommandLine::Asks::run},
      {"--HELP", CommandLine::Asks::error},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_command_line(c.text).asks, c.asks) << c.text;
}

}  // namespace
}  // namespace linksift
