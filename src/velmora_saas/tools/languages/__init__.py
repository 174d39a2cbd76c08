"""Language adapters by language name.

``get_adapter("python")`` gives the one Python adapter of this process. The
adapter module is imported at the first call, never when this registry is
imported.
"""

import threading

_adapters = {}
_lock = threading.Lock()


def get_adapter(language):
    """Return the ready adapter for ``language``; only "python" is known."""
    if language != "python":
        raise ValueError(f"no language adapter for {language!r}: only 'python' is supported")
    with _lock:
        adapter = _adapters.get(language)
        if adapter is None:
            from tools.languages.langbridge import Langbridge

            adapter = _adapters[language] = Langbridge()
        return adapter
