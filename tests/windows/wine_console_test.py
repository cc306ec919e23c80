#!/usr/bin/env python3
"""Usage: wine_console_test.py WINE64 PREFIX LINKSIFT_EXE SOURCE_DIR [REFERENCE]

The screen log in a console: the Windows program runs under Wine in a
terminal that tmux keeps (Wine makes that terminal the program's console),
and the screen tmux shows must be the log's lines with every byte as its code
page 437 glyph: for the example, its golden log; for a capture of control and
high bytes, the log of REFERENCE (a linksift of this machine, redirected) in
glyphs. Keys stay redirected: Wine hands a console program no key events
from a terminal until it reads a whole line, so typed keys cannot be shown.
Exit status: 0 passed, 1 failed, 77 skipped (no tmux).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WAIT_SECONDS = 60
WIDTH = 200
HEIGHT = 150

# The glyphs of the control bytes and DEL on a PC screen; Python's cp437
# codec reads them as control characters.
LOW_GLYPHS = ("\u0020\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640"
              "\u266a\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193"
              "\u2192\u2190\u221f\u2194\u25b2\u25bc")


def glyphs(raw):
    return "".join(LOW_GLYPHS[b] if b < 0x20 else "\u2302" if b == 0x7F else
                   bytes([b]).decode("cp437") for b in raw)


def screen_lines(log):
    """The lines a screen shows for a redirected log (lines ended by CR LF)."""
    lines = log.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    return [glyphs(line).rstrip() for line in lines]


def shown_in_console(tmux, env, exe, wine64, folder):
    """The lines the console shows for a run in `folder`, and its status."""
    socket = "linksift-console-%d" % os.getpid()
    command = "%s %s < /dev/zero; echo EXIT=$?; sleep %d" % (wine64, exe, WAIT_SECONDS)
    subprocess.run([tmux, "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", str(WIDTH),
                    "-y", str(HEIGHT), "-c", str(folder), command], env=env, check=True)
    try:
        deadline = time.time() + WAIT_SECONDS
        while True:
            pane = subprocess.run([tmux, "-L", socket, "capture-pane", "-p", "-J", "-t", "0"],
                                  env=env, capture_output=True, check=True).stdout
            lines = pane.decode("utf-8", "replace").split("\n")
            ends = [i for i, line in enumerate(lines) if line.startswith("EXIT=")]
            if ends or time.time() > deadline:
                break
            time.sleep(0.2)
    finally:
        subprocess.run([tmux, "-L", socket, "kill-server"], env=env, capture_output=True)
    if not ends:
        return None, None
    return [line.rstrip() for line in lines[:ends[0]]], lines[ends[0]][len("EXIT="):].strip()


def main(argv):
    if len(argv) < 5:
        print(__doc__)
        return 1
    wine64, prefix, exe, source = argv[1:5]
    reference = argv[5] if len(argv) > 5 and argv[5] else None
    source = Path(source)
    tmux = shutil.which("tmux")
    if tmux is None:
        print("tmux is missing: the console test is skipped")
        return 77
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LANG="C.UTF-8")
    env.pop("TMUX", None)

    cases = [("the example", (source / "examples/links.txt").read_bytes(),
              (source / "tests/data/example/screen.log").read_bytes())]
    glyph_capture = (b"From: DL1ABC @ DB0XYZ\r\nSubj: \x01\x03\x1b\x7f \xb0\xb1\xdb \x81\x84\xe1"
                     b" \x9b\x9c\xf8\r\n\r\nsee www.glyph.example.org/\x84 now\r\n")
    if reference:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            (folder / "links.txt").write_bytes(glyph_capture)
            with open("/dev/zero", "rb") as zero:
                log = subprocess.run([reference], cwd=folder, stdin=zero, capture_output=True,
                                     check=True).stdout
        cases.append(("control and high bytes", glyph_capture, log))
    else:
        print("no reference build given: only the example is shown")

    failed = 0
    for what, capture, log in cases:
        with tempfile.TemporaryDirectory() as name:
            folder = Path(name)
            (folder / "links.txt").write_bytes(capture)
            shown, status = shown_in_console(tmux, env, exe, wine64, folder)
            expected = screen_lines(log)
            if shown is None:
                print("FAILED: %s: the run did not end within %d s" % (what, WAIT_SECONDS))
                failed += 1
                continue
            if status != "0" or shown != expected:
                print("FAILED: %s: status %s" % (what, status))
                for line in expected:
                    print("  expected: %r" % line)
                for line in shown:
                    print("  shown:    %r" % line)
                failed += 1
    if failed:
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
