"""Session set-up of the Python tests: the scene split mode they expect."""
import os

# The split of scenes into static and dynamic parts is read once per process:
# turn it on for the test session, so that scenes with static and dynamic
# meshes are traced in two parts and scenes of one kind in one.
os.environ.setdefault("MIVO_OPTIX_SPLIT_MODE", "on")
