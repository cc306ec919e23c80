#!/usr/bin/env python3
"""Usage: package_zip_test.py CPACK BUILD_DIR VERSION WINE64 PREFIX SOURCE_DIR

Makes the Windows zip from the build tree BUILD_DIR, checks that it holds
one folder with the program, the manual and the licence as text and the
example with its picture, that the manual speaks of Windows in plain ASCII
lines that fit a console, and runs the program it holds in the example's folder under Wine
(prefix PREFIX): the outputs must equal the golden files byte for byte.
Exit status: 0 passed, 1 failed.
"""

import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import wine_run_test  # noqa: E402


def main(argv):
    if len(argv) != 7:
        print(__doc__)
        return 1
    cpack, build, version, wine64, prefix, source = argv[1:]
    source = Path(source)
    top = "linksift-%s-windows-x64" % version
    expected = {top + "/linksift.exe", top + "/linksift.txt", top + "/LICENSE.txt",
                top + "/example/links.txt", top + "/example/data/back_normal.jpg"}
    with tempfile.TemporaryDirectory() as name:
        work = Path(name)
        subprocess.run([cpack, "-G", "ZIP", "--config", str(Path(build) / "CPackConfig.cmake"),
                        "-B", str(work / "out")], check=True, capture_output=True)
        archive = work / "out" / (top + ".zip")
        with zipfile.ZipFile(archive) as zipped:
            files = {entry for entry in zipped.namelist() if not entry.endswith("/")}
            wine_run_test.check(files == expected, "zip entries: %s" % sorted(files))
            zipped.extractall(work / "unpacked")
        unpacked = work / "unpacked" / top
        manual = (unpacked / "linksift.txt").read_bytes()
        wine_run_test.check(b"LINKSIFT(1)" in manual and b"\r\n" in manual and
                            b"\n" not in manual.replace(b"\r\n", b""),
                            "the manual is text with CR LF line ends")
        lines = manual.split(b"\r\n")
        wine_run_test.check(all(32 <= b < 127 for line in lines for b in line),
                            "the manual is plain ASCII without control bytes")
        wine_run_test.check(all(len(line) <= 79 for line in lines),
                            "the manual's lines fit a console of 80 columns: %r" %
                            [line for line in lines if len(line) > 79][:3])
        for word in (b"--batch", b"--all", b"--new", b"--encoding", b"--utf8", b"< NUL", b".bat",
                     b"/?", b"LICENSE.txt", b"CLOSING THE CONSOLE"):
            wine_run_test.check(word in manual, "the manual does not name %r" % word)
        for word in (b"/dev/", b"yes |", b"stty", b"SIGTERM", b"/usr/", b"cron"):
            wine_run_test.check(word not in manual, "the manual speaks of %r" % word)
        licence = (unpacked / "LICENSE.txt").read_bytes()
        wine_run_test.check(licence == (source / "LICENSE").read_bytes().replace(b"\n", b"\r\n"),
                            "LICENSE.txt is the licence with CR LF line ends")
        wine_run_test.check(b"MIT License" in licence and
                            b"Copyright (c) 2026 the linksift developers" in licence,
                            "the licence names MIT and the linksift developers")
        example = unpacked / "example"
        wine_run_test.check((example / "links.txt").read_bytes() ==
                            (source / "examples/links.txt").read_bytes(), "the example capture")

        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        program = wine_run_test.Program([wine64, str(unpacked / "linksift.exe")], env=env)
        status, screen, err = program.run(example)
        wine_run_test.check(status == 0 and err == b"", "the run: %r %r" % (status, err))
        wine_run_test.check(screen == (source / "tests/data/example/screen.log").read_bytes(),
                            "the screen log")
        for output in wine_run_test.OUTPUTS:
            wine_run_test.check((example / output).read_bytes() ==
                                (source / "tests/data/example" / output).read_bytes(), output)
    if wine_run_test.failures:
        print("%d check(s) failed" % len(wine_run_test.failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
