"""Devices, pipes and sockets among customer files and output paths.

A link named like a file may lead to /dev/zero (a read that never ends) or a
named pipe (a read that blocks); an output path may name a device. Every
probe that could run without end is made in a child interpreter bounded by
a time-out and by file-size and memory limits.
"""

import json
import os
import socket
import stat
import subprocess
import sys
import textwrap

import pytest

import velmora_saas
from process_support import device_node

LIMITS = """
import resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (8 << 20, 8 << 20))
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import velmora_saas
"""


def bounded(code, **values):
    """Runs `code` in a bounded child; it prints one JSON value, returned here."""
    program = LIMITS + "".join(f"{k} = {v!r}\n" for k, v in values.items()) + textwrap.dedent(code)
    try:
        p = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the call did not end")
    assert p.returncode == 0, p.stderr
    return json.loads(p.stdout.splitlines()[-1])


def bind_socket(path):
    """A Unix socket bound at `path`, reached through a descriptor of its folder: the path of a
    long temporary folder would pass the 108 bytes a socket's address may hold."""
    s = socket.socket(socket.AF_UNIX)
    folder = os.open(path.parent, os.O_PATH | os.O_DIRECTORY)
    try:
        s.bind(f"/proc/self/fd/{folder}/{path.name}")
    finally:
        os.close(folder)
    return s


def null_device(path):
    """A device node that behaves as /dev/null, made where the test wants it
    (skips with the reason where this process may not make one)."""
    return device_node(path)


# ---- copying ---------------------------------------------------------------------

def test_copy_folder_refuses_devices_and_sockets(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_text("a")
    os.symlink("/dev/zero", src / "zeros.bin")
    sock = bind_socket(src / "s.sock")
    try:
        errors = bounded("""
            import shutil, json
            from tools.rebuild import filemirror
            try:
                filemirror.copy_folder(src, dst)
                print(json.dumps([]))
            except shutil.Error as e:
                print(json.dumps(sorted(e.args[0])))
        """, src=str(src), dst=str(tmp_path / "dst"))
    finally:
        sock.close()
    assert [(os.path.basename(s), why) for s, _, why in errors] == [
        ("s.sock", f"`{src / 's.sock'}` is a socket"),
        ("zeros.bin", f"`{src / 'zeros.bin'}` is a character device"),
    ]
    assert (tmp_path / "dst/src/a.txt").read_text() == "a"
    assert not (tmp_path / "dst/src/zeros.bin").exists()


def test_copy_noncode_assets_skips_devices_with_a_line(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.txt").write_text("a")
    device_node(src / "zeros.dat", 1, 5)  # a /dev/zero inside the tree
    sock = bind_socket(src / "s.sock")
    try:
        result = bounded("""
            import contextlib, io, json
            from tools.rebuild import filemirror
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                copied = filemirror.copy_noncode_assets(src, dst)
            print(json.dumps([copied, sorted(out.getvalue().splitlines())]))
        """, src=str(src), dst=str(tmp_path / "dst"))
    finally:
        sock.close()
    copied, lines = result
    assert copied == [str(tmp_path / "dst/a.txt")]
    assert lines == [f"Skipping {src / 's.sock'}: not a regular file (socket)",
                     f"Skipping {src / 'zeros.dat'}: not a regular file (character device)"]


# ---- reading -----------------------------------------------------------------------

READERS = {
    "shared reader": "import _common; _common.read_text(path)",
    "rebuild document": "from tools.rebuild import rebuild; rebuild.recompile_script_from_json(path, out)",
    "recorded results": "from tools.testing.collect import get_functions_with_test_data as g; g(path)",
    "refactor document": "from tools.LLM import jsonrewrite; jsonrewrite.update_function_in_json(path, 'f', [], [])",
}


@pytest.mark.parametrize("kind", ["named pipe", "link to /dev/zero"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_readers_refuse_what_is_not_a_regular_file(tmp_path, kind, reader):
    path = tmp_path / "doc.json"
    if kind == "named pipe":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    err = bounded("""
        import json
        try:
            exec(call)
            print(json.dumps(None))
        except OSError as e:
            print(json.dumps(str(e)))
    """, call=READERS[reader], path=str(path), out=str(tmp_path / "out"))
    assert err is not None and "Not a regular file" in err and str(path) in err


# ---- writing -----------------------------------------------------------------------

def test_writers_write_into_a_device_and_never_replace_it(tmp_path):
    import _common as common
    from tools.rebuild import rebuild
    from tools.testing.callrecorder import collect_function_io

    target = null_device(tmp_path / "null")
    common.atomic_write(str(target), b"data")

    doc = tmp_path / "tree/mod.json"
    doc.parent.mkdir()
    doc.write_text(json.dumps({"functions": [{"lines": [1, 1], "function_code": ["x = 1"]}]}))
    out_root = tmp_path / "rebuilt"
    out_root.mkdir()
    null_device(out_root / "mod.py")
    assert rebuild.recompile_script_from_json(doc, out_root, preserve_structure=False) == str(out_root / "mod.py")

    script = tmp_path / "repo/main.py"
    script.parent.mkdir()
    script.write_text("def f(x):\n    return x\nf(1)\n")
    recording = null_device(tmp_path / "recording")
    collect_function_io(str(script), target_functions=None, repo_root=str(script.parent), output_file=str(recording))

    for path in (target, out_root / "mod.py", recording):
        assert stat.S_ISCHR(os.lstat(path).st_mode), path
    assert sorted(os.listdir(tmp_path)) == ["null", "rebuilt", "recording", "repo", "tree"]
    assert os.listdir(out_root) == ["mod.py"]
