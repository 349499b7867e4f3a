"""Session set-up of the Python tests: the scene split mode they expect, and
the flavour fixture of the tests that run once per array flavour."""
import os

import drjit.llvm
import drjit.llvm.ad
import pytest

# The split of scenes into static and dynamic parts is read once per process:
# turn it on for the test session, so that scenes with static and dynamic
# meshes are traced in two parts and scenes of one kind in one.
os.environ.setdefault("MIVO_OPTIX_SPLIT_MODE", "on")


@pytest.fixture(params=[drjit.llvm, drjit.llvm.ad], ids=["detached", "ad"])
def module(request):
    """The Dr.Jit array module of each flavour, detached first: a test that
    takes `module` runs once per flavour."""
    return request.param
