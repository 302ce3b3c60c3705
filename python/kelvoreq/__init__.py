"""kelvoreq: station series of the earthquake-precursor network.

Each module is imported by its own name, e.g. ``from kelvoreq import cleaning``.
"""
