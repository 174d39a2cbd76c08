import pytest


def _make_repo(root, files):
    """Writes {relative path: text or bytes} under root (text as UTF-8, line ends kept)."""
    for rel, content in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            p.write_bytes(content)
        else:
            p.write_text(content, encoding="utf-8", newline="")
    root.mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture
def make_repo():
    return _make_repo
