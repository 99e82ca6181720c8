#!/usr/bin/env python3
"""Links a mingw-w64 program with LLD instead of GNU ld.

Usage (as CMake's linker launcher): mingw-lld-link.py LLD DRIVER ARGS...

GNU ld spends one to three minutes on each of our Windows programs: every
object holds thousands of COMDAT sections, and its PE back end handles them
slowly. LLD links the same objects in about a second. The compiler driver
still decides what is linked: its own link line (`DRIVER ARGS... -###`, the
collect2 call it would make) goes to LLD, without the LTO plugin options that
only GNU ld takes.
"""
import os
import shlex
import subprocess
import sys


def link_line(driver_args):
    shown = subprocess.run(driver_args + ["-###"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, check=False)
    if shown.returncode != 0:
        sys.stderr.write(shown.stderr)
        sys.exit(shown.returncode)
    for line in shown.stderr.splitlines():
        first = line.strip().split(" ", 1)[0].strip('"')
        if os.path.basename(first) == "collect2":
            return shlex.split(line)[1:]
    sys.exit("mingw-lld-link: the compiler driver showed no link step")


def without_plugin(args):
    kept = []
    skip_next = False
    for arg in args:
        if skip_next:
            skip_next = False
        elif arg == "-plugin":
            skip_next = True
        elif not arg.startswith("-plugin-opt="):
            kept.append(arg)
    return kept


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: mingw-lld-link.py LLD DRIVER ARGS...")
    lld = sys.argv[1]
    args = without_plugin(link_line(sys.argv[2:]))
    os.execv(lld, [lld] + args)


if __name__ == "__main__":
    main()
