// The real binary as a program, for tests: a scratch directory, a run with
// chosen standard input, and what it wrote and how it ended.
#pragma once

#include <string>
#include <vector>

namespace linksift {

// A new directory under the system's temporary directory, removed with all
// its content when the object goes.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// What a program run gave.
struct ProgramRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int exit_code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;      // the signal that ended it, or 0
};

struct ProgramOptions {
  std::string working_dir;
  // Standard input: these bytes through a pipe, then its end.
  std::string input;
  // Or, when not empty, this file opened for reading (e.g. "/dev/zero").
  std::string input_file;
  // Standard output to this file instead of a pipe (e.g. "/dev/full").
  std::string output_file;
  bool close_stdout = false;
};

// Runs the program `argv` (argv[0] a path) to its end.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramOptions& options);

// The path of the linksift binary under test.
std::string linksift_binary();
// A file of the source tree, by its path relative to the top.
std::string source_path(const std::string& relative);

}  // namespace linksift
