"""Stands in for the outside command line: `python -m zenvora` runs the `zenvora` command."""
from zenvora.cli import main

main(prog_name="zenvora")
