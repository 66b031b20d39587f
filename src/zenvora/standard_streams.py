"""Stands in for the outside command line's start-up: standard descriptors
that are closed when the program starts.

While descriptor 0, 1 or 2 is closed, the next file opened takes its number,
and whatever is then written to standard output or standard error (by the
interpreter, a library's C code or a child process) lands in that file: a
bundle's table or the result file.  So the program's first step opens the
null device onto each closed one, before any file is opened, and remembers
which were closed.  The streams of those the interpreter found closed (None)
read from or write to the null device: a closed standard error loses what
is written to it, and the command tells that standard output is closed where
it prints its results.
"""
import errno
import os
import sys

# The standard descriptors closed when the program started.
closed = frozenset()


def _is_closed(descriptor):
    try:
        os.fstat(descriptor)
    except OSError as exc:
        return exc.errno == errno.EBADF
    return False


def occupy():
    """Opens the null device onto each standard descriptor that is closed,
    reading for 0 and writing for 1 and 2; remembers them in `closed`."""
    global closed
    found = []
    for descriptor, flags in ((0, os.O_RDONLY), (1, os.O_WRONLY), (2, os.O_WRONLY)):
        if not _is_closed(descriptor):
            continue
        os.open(os.devnull, flags)  # takes the lowest free number: this one, those below being open
        os.set_inheritable(descriptor, True)  # a child process gets it, as any standard descriptor
        found.append(descriptor)
    closed = frozenset(found)
    for descriptor, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        if descriptor in closed and getattr(sys, name) is None:
            setattr(sys, name, open(descriptor, mode, buffering=1 if mode == "w" else -1, encoding="utf-8",
                                    errors="backslashreplace", closefd=False))


def output_closed():
    """Whether standard output was closed when the program started."""
    return 1 in closed
