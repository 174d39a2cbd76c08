"""The suite's check of the machine's /tmp (tests/machine_tmp.py): what code
under test left there counts, what other programs write there meanwhile does
not, and what counts is removed whatever its modes."""

import os
import secrets

import machine_tmp


def test_only_what_the_suite_could_have_left_counts():
    made = []

    def make(name, mode=0o700, file=False, owner=None):
        path = os.path.join(machine_tmp.MACHINE_TMP, name)
        if file:
            open(path, "w").close()
        else:
            os.mkdir(path)
            open(os.path.join(path, "inner"), "w").close()
        if owner is not None:
            os.chown(path, owner, owner)
        os.chmod(path, mode)
        made.append(name)
        return name

    def token():
        return secrets.token_hex(4)

    try:
        before = make(f"lock-{token()}", 0)  # there at the start
        begun = machine_tmp.start()
        counted = {
            make(f"lock-{token()}", 0),                         # a tempfile folder left without rights
            make(f"tmp{token()}", 0o200, file=True),            # a file its owner may not read
            make(f".velmora-private-{token()[:6]}", 0o300),     # named as the runner names its places
        }
        make(f"tmp{token()}")                                   # other programs', with their rights
        make(f".velmora-private-{token()[:6]}")                 # (a running child's private /tmp)
        make(f"cc{token()[:6]}.s", 0o600, file=True)
        make(f"LOCKED-{token()[:4]}", 0)                        # named as neither names entries
        make(f"velmora-tests-{token()}", 0)                     # another session's own folder
        if os.geteuid() == 0:
            make(f"lock-{token()}", 0, owner=12345)             # another user's
        left = machine_tmp.left_since(begun, settle_s=0)
        assert [name for name in left if name in made] == sorted(counted)
        assert before not in left
        assert machine_tmp.remove(sorted(counted)) == []
        assert not any(os.path.lexists(os.path.join(machine_tmp.MACHINE_TMP, name)) for name in counted)
    finally:
        assert machine_tmp.remove(made) == []
