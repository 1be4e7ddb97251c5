"""norva: gradient-boosted oblivious trees turned into additive rating tables."""

from ._norva import *  # noqa: F401,F403
from ._norva import BUILD_PROFILE  # noqa: F401
