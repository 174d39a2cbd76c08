"""velmora_saas: the self-hosted job runner of the velmora code-speed-up service.

The modules of this package import one another by top-level names
(``tools.metadata.srcatlas``, ``runner.proxyrelay``), so the package folder
itself is put on the module search path when the package is imported.
"""

import os as _os
import sys as _sys

PACKAGE_DIR = _os.path.dirname(_os.path.abspath(__file__))

if PACKAGE_DIR not in _sys.path:
    _sys.path.insert(0, PACKAGE_DIR)
