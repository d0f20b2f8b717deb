"""What a Python test needs besides python3: a test that lacks a module or a program exits
with status 77, which ctest reports as skipped (SKIP_RETURN_CODE 77), naming the Debian
packages to install."""

import importlib
import shutil
import sys

SKIP = 77


def need(modules=None, programs=None):
    """Exits with SKIP unless every module (import name: Debian package) imports and every
    program (name: Debian package) is on PATH."""
    missing = []
    for module, package in (modules or {}).items():
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(package)
    for program, package in (programs or {}).items():
        if shutil.which(program) is None:
            missing.append(package)
    if missing:
        print("SKIP: needs " + ", ".join(dict.fromkeys(missing)), file=sys.stderr)
        sys.exit(SKIP)
