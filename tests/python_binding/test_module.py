import os
import quorvel


def test_version():
    assert quorvel.__version__ == "0.1.5"


def test_module_is_abi3_extension():
    # The built artefact must be the stable-ABI extension, not a per-version one.
    assert quorvel.__file__.endswith(".abi3.so")


def test_import_starts_no_threads():
    # Import must not start a runtime, an engine or a log subscriber: no new OS threads.
    import importlib
    import sys

    def threads():
        return len(os.listdir("/proc/self/task"))

    sys.modules.pop("quorvel", None)
    before = threads()
    importlib.import_module("quorvel")
    assert threads() == before
