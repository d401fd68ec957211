"""Emissivity and reflected temperature: their defaults and the bounds a value must keep.

Kept apart from the camera so that the command line can check option values
without loading numpy or the library.
"""

DEFAULT_EMISSIVITY = 0.95
# A sensor on a board usually looks at a room while its own die runs warmer
# than the room: the surroundings that the objects reflect are taken to be
# 8 degrees colder than the sensor's ambient (die) temperature, unless a fixed
# reflected temperature is set.
REFLECTED_TEMPERATURE_OFFSET = -8.0
# A fixed reflected temperature lies between absolute zero and 1000 C: hotter
# surroundings are beyond anything the sensor looks at, and far larger values
# would overflow the single-precision fourth power the computation takes.
ABSOLUTE_ZERO = -273.15
REFLECTED_TEMPERATURE_MAX = 1000.0
