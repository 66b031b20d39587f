"""Stands in for the outside command line's handling of Ctrl-C: from the
command's first line on, an interrupt ends it with `Interrupted` and exit
status 130, and no output file is written, whenever it comes.

Raising KeyboardInterrupt where the signal lands is not enough: the
interpreter swallows one raised inside a weak-reference callback or a
`__del__` (it only reports it), click turns one raised while it reads
the command line into its own `Aborted!`, and an extension module turns one
raised inside its own import into an ImportError.  So the handler remembers
every interrupt, raises one only while the command's own code runs (never
while it imports modules), and the command honours a remembered one where
it settles its outcome.
"""
import os
import sys

# The built-in module under `signal`, already loaded: `signal` itself imports
# enum, which takes longer than the rest of start-up before the handler is in.
import _signal as signal

# The shell's exit status for a process ended by Ctrl-C (128 + SIGINT).
EXIT_INTERRUPTED = 130


class _State(object):
    installed = False  # the program's handler is in place
    raising = False    # Ctrl-C raises KeyboardInterrupt where it lands
    pressed = False    # Ctrl-C came
    settled = False    # the outcome is decided: a later Ctrl-C changes nothing


def _on_sigint(signum, frame):
    if _State.settled:
        return
    _State.pressed = True
    if _State.raising:
        raise KeyboardInterrupt


def install():
    """The program's first step: every Ctrl-C from here on is remembered, and
    one swallowed in a callback or `__del__` is not reported.  Until the
    command's own code runs (`stoppable`), none is raised: the program's
    modules are imported meanwhile, and `check` honours one after them."""
    report = sys.unraisablehook

    def unraisable(what):
        if not (_State.pressed and issubclass(what.exc_type, KeyboardInterrupt)):
            report(what)

    sys.unraisablehook = unraisable
    signal.signal(signal.SIGINT, _on_sigint)
    _State.installed = True


def begin():
    """A command starts: while click reads its command line, Ctrl-C is only
    remembered.  Without the program's handler (a command run in-process),
    nothing of an earlier command counts."""
    if not _State.installed:
        _State.pressed = _State.settled = False
    _State.raising = False


def stoppable(body, *args):
    """body(*args) as the command's own code: Ctrl-C raises KeyboardInterrupt
    there, at once when it came before.  Answers None when it was interrupted."""
    _State.raising = True
    try:
        if _State.pressed:
            raise KeyboardInterrupt
        return body(*args)
    except KeyboardInterrupt:
        _State.pressed = True
    finally:
        _State.raising = False


def hold():
    """From here on Ctrl-C is only remembered, until `settle` tells of it."""
    _State.raising = False


class held(object):
    """`with held():` runs its body with Ctrl-C only remembered, as modules
    are imported: one raised inside an extension module's import would come
    out as that module's ImportError.  Where Ctrl-C raised before, one that
    came is raised when the body is done."""

    def __enter__(self):
        self.raising = _State.raising
        _State.raising = False
        return self

    def __exit__(self, kind, value, trace):
        _State.raising = self.raising
        if kind is None and self.raising:
            check()
        return False


def check():
    """Raises KeyboardInterrupt when a Ctrl-C came that was swallowed on its way."""
    if _State.pressed and not _State.settled:
        raise KeyboardInterrupt


def _decided():
    """A later Ctrl-C changes nothing: with the program's handler, it is
    ignored from here on, also while the interpreter shuts down (which would
    otherwise restore the default action, the process killed by the signal)."""
    _State.settled = True
    if _State.installed:
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def settle():
    """Decides the command's outcome, so that a later Ctrl-C changes nothing;
    answers whether one came before."""
    _decided()
    return _State.pressed


def stop():
    """Ends the command as Ctrl-C does: one line on standard error, status 130.
    The program itself ends there and then: an interrupt that went through
    code run by `exec` or `eval` of a text (as namedtuple and dataclasses run) leaves
    a mark in the interpreter that, under `python -m`, would turn any exit
    status into the process killed by SIGINT as it shuts down."""
    _decided()
    if not _State.installed:
        sys.stderr.write("Interrupted\n")
        sys.stderr.flush()
        sys.exit(EXIT_INTERRUPTED)
    try:  # standard error may be closed: the status tells all the same
        sys.stderr.write("Interrupted\n")
    except (OSError, ValueError):
        pass
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(EXIT_INTERRUPTED)
