"""The end-to-end suite's helpers (conftest.py) as the other suites import them: one
module under a name of its own, apart from the conftest module that pytest makes."""
import importlib.util
import sys
from pathlib import Path

NAME = "velmorra_e2e_support"


def load():
    if NAME not in sys.modules:
        spec = importlib.util.spec_from_file_location(NAME, Path(__file__).resolve().parent / "conftest.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules[NAME] = module
        spec.loader.exec_module(module)
    return sys.modules[NAME]
