"""Test set-up shared by every test folder.

The tests run against the installed package. Importing it puts the package
folder on the module search path, so the modules are imported the way the
runner imports them: ``tools.metadata.srcatlas``, ``runner.proxyrelay``.
"""

import os
import sys

import velmora_saas

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
FIXTURES_DIR = os.path.join(TESTS_DIR, "fixtures")

# tests/fakes holds loopback servers shared by several test folders.
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

assert velmora_saas.PACKAGE_DIR in sys.path
