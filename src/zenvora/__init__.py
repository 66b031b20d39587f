"""zenvora: event-driven back-testing and simulated trading core."""

__version__ = "0.1.0"
