"""Stands in for the outside command line: `python -m zenvora` and the
`zenvora` script run the `zenvora` command."""
from zenvora import standard_streams

standard_streams.occupy()  # before any file is opened: none may take a closed standard descriptor's number

from zenvora import ctrl_c  # noqa: E402

ctrl_c.install()  # before the slow imports: Ctrl-C from here on stops the command
try:
    from zenvora.cli import main
    ctrl_c.check()  # one that came while the modules were imported
except KeyboardInterrupt:
    ctrl_c.stop()


def start():
    """The `zenvora` script."""
    main(prog_name="zenvora")


if __name__ == "__main__":
    start()
