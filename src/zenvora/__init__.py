"""zenvora: event-driven back-testing and simulated trading core."""
