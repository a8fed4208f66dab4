"""Orbits of asteroids and comets. The engine is loaded on the first call that needs it."""
from . import _korvanis_rs

__all__ = ["_korvanis_rs"]
