// The options of a run, read from the front of the command text.

#include "options.h"

namespace linksift {

namespace {

constexpr std::string_view kSeeHelp = " (see linksift --help)";

struct EncodingName {
  std::string_view name;
  Encoding encoding;
};
constexpr EncodingName kEncodingNames[] = {
    {"cp437", Encoding::cp437},      {"cp850", Encoding::cp850},
    {"cp1252", Encoding::cp1252},    {"latin1", Encoding::latin1},
    {"latin-1", Encoding::latin1},   {"iso-8859-1", Encoding::latin1},
    {"utf-8", Encoding::utf8},       {"utf8", Encoding::utf8},
};

bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_folded(a, b);
}

// The blanks around a text dropped.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

// The word that starts at `at` (no blank there) and where the text after it
// begins.
std::string_view word_at(std::string_view text, std::size_t at, std::size_t& after) {
  std::size_t end = text.find(' ', at);
  if (end == std::string_view::npos) end = text.size();
  after = end;
  return text.substr(at, end - at);
}

CommandLine error(std::string_view word, std::string_view why) {
  CommandLine command;
  command.asks = CommandLine::Asks::error;
  command.error = std::string(word) + ": " + std::string(why) + std::string(kSeeHelp);
  return command;
}

CommandLine unknown_encoding(std::string_view option, std::string_view name) {
  return error(option,
               "unknown character set \"" + std::string(name) +
                   "\": one of cp437, cp850, cp1252, latin1, utf-8");
}

}  // namespace

bool encoding_from_name(std::string_view name, Encoding& encoding) {
  for (const EncodingName& row : kEncodingNames) {
    if (equal_folded(name, row.name)) {
      encoding = row.encoding;
      return true;
    }
  }
  return false;
}

CommandLine parse_command_line(std::string_view command_text) {
  CommandLine command;
  command.typed = Text(trimmed(command_text));
  const std::string_view text = command.typed;
  if (text == "/?") {
    // The Windows way to ask for the help, as the whole command text only.
    command.asks = CommandLine::Asks::help;
    return command;
  }
  RunOptions& options = command.options;
  std::size_t at = 0;
  while (at < text.size()) {
    at = text.find_first_not_of(' ', at);
    if (at == std::string_view::npos || text[at] != '-') break;
    std::size_t after = 0;
    const std::string_view word = word_at(text, at, after);
    at = after;
    if (word == "--") break;
    if (word == "-h" || word == "--help") {
      command.asks = CommandLine::Asks::help;
      return command;
    }
    if (word == "--version") {
      command.asks = CommandLine::Asks::version;
      return command;
    }
    if (word == "-b" || word == "--batch") {
      options.batch = true;
    } else if (word == "-a" || word == "--all") {
      options.all = true;
    } else if (word == "-n" || word == "--new") {
      options.only_new = true;
    } else if (word == "-u" || word == "--utf8") {
      options.utf8 = true;
    } else if (word == "-e" || word == "--encoding") {
      const std::size_t name_at = text.find_first_not_of(' ', at);
      if (name_at == std::string_view::npos) {
        return error(word, "a character set must follow: cp437, cp850, cp1252, latin1, utf-8");
      }
      const std::string_view name = word_at(text, name_at, at);
      if (!encoding_from_name(name, options.encoding)) return unknown_encoding(word, name);
    } else if (word.substr(0, 11) == "--encoding=") {
      const std::string_view name = word.substr(11);
      if (name.empty()) {
        return error("--encoding=", "a character set must follow: cp437, cp850, cp1252, latin1, utf-8");
      }
      if (!encoding_from_name(name, options.encoding)) return unknown_encoding("--encoding", name);
    } else if (word == "-") {
      return error(word, "not an option; a capture named so is written ./-");
    } else if (word.size() > 2 && word[1] != '-') {
      return error(word, "unknown option (options are not joined: write -b -a)");
    } else {
      return error(word,
                   "unknown option; a capture whose name begins with \"-\" is written after -- "
                   "or as ./" + std::string(word));
    }
  }
  command.capture_name = Text(at < text.size() ? trimmed(text.substr(at)) : std::string_view());
  return command;
}

}  // namespace linksift
