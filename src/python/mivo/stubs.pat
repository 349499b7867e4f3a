# Additions to the stubs that nanobind's generator writes for the package.
^mivo\.__suffix__$:
    __version__: str

# RayFlags.None is a keyword in Python source: a stub cannot declare it.
^mivo\.RayFlags\.None$:
