# The release's version, the project's own (the build stops when they differ).
__version__ = "2.6.0"
