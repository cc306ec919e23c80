#!/usr/bin/env python3
"""Usage: package_zip_test.py CPACK BUILD_DIR VERSION WINE64 PREFIX SOURCE_DIR

Makes the Windows zip from the build tree BUILD_DIR, checks that it holds
one folder with the program, the manual as text and the example with its
picture, and runs the program it holds in the example's folder under Wine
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
    expected = {top + "/linksift.exe", top + "/linksift.txt", top + "/example/links.txt",
                top + "/example/data/back_normal.jpg"}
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
