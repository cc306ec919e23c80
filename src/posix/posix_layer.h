// The POSIX system layer's own interfaces: its channels and console, and the
// terminal settings that its signal handlers put back. Only the POSIX layer,
// its tests and the POSIX benchmark include this header.
#pragma once

#include <termios.h>

#include <memory>

#include "channels.h"
#include "console.h"
#include "options.h"

namespace linksift {

// The channels over the real file system of this machine.
std::unique_ptr<TextChannels> make_posix_channels();

// The console of this process: standard output and standard input, or
// standard output alone when the options ask for a run without keys.
std::unique_ptr<Console> make_posix_console(const RunOptions& options = RunOptions());

// Puts a descriptor that can neither be read nor written on each of the
// standard descriptors 0, 1 and 2 that is closed, so that no file opened
// later takes its number: a capture opened as descriptor 0 would be read as
// keys, an output opened as 1 would receive the screen log. A closed
// standard input still has no keys, and a closed standard output still
// cannot be written.
void reserve_standard_descriptors();

// Notes the settings that terminal `fd` must get back however the process
// ends: by end_by_signal or by exit. Replaces an earlier note.
void note_terminal_to_restore(int fd, const termios& settings);

// Notes the key mode that the terminal of note_terminal_to_restore is in,
// for SIGCONT to take again after a stop.
void note_key_mode(const termios& key_settings);

// True when this process is in the foreground process group of terminal
// `fd`: only then may it change the terminal's settings or read keys.
bool terminal_in_foreground(int fd);

// Puts the noted settings back, if any, and forgets the note (the key mode
// too).
void restore_noted_terminal();

}  // namespace linksift
