"""Loopback servers shared by the test folders."""
