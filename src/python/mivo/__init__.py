# The mivo package: the extension's classes and functions, and the version.
#
# Dr.Jit is imported before the extension: the extension links against the
# libraries of the drjit package, which the dynamic loader then finds already
# loaded, wherever drjit is installed (another site-packages, a user or a
# layered environment).
import drjit as _drjit

from .mivo import *  # noqa: F401,F403
from .mivo import __doc__  # noqa: F401
from ._version import __version__  # noqa: F401

# The extension's names are the package's; it stays loaded as mivo.mivo.
del _drjit, mivo  # noqa: F821
