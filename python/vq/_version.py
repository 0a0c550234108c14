# The library version this package is made for; its major number picks the soname.
__version__ = "21.1.0"
