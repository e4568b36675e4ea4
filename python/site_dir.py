"""Prints the interpreter's site directory for an installation prefix, relative to the prefix."""
import os
import sys
import sysconfig

prefix = sys.argv[1]
schemes = sysconfig.get_scheme_names()
# A package's staging root ends in the prefix it installs to ("<stage>/usr").
normal = os.path.normpath(prefix)
if (normal == "/usr" or normal.endswith("/usr")) and "deb_system" in schemes:
    scheme, base = "deb_system", prefix
elif (normal == "/usr/local" or normal.endswith("/usr/local")) and "posix_local" in schemes:
    scheme, base = "posix_local", os.path.dirname(normal)
else:
    scheme, base = "posix_prefix", prefix
path = sysconfig.get_path("platlib", scheme, vars={"base": base, "platbase": base})
print(os.path.relpath(path, prefix))
