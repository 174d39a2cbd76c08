"""The built-in method names file is installed with the package."""

import os

import velmora_saas


def test_builtin_methods_file_is_installed():
    path = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")
    with open(path, encoding="utf-8") as f:
        names = [line.strip() for line in f if line.strip()]
    assert {"append", "split", "join", "items", "startswith"} <= set(names)
    assert all(name.isidentifier() for name in names)
