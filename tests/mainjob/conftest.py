import functools

import pytest

from mainjob.job_support import run_job_child


@pytest.fixture
def run_jobs(tmp_path):
    """run_jobs(repos, jobs, script=None) -> JobRun: one runner child over a loopback backend."""
    return functools.partial(run_job_child, tmp_path)


@pytest.fixture
def run_jobs_obeying_permissions(tmp_path):
    """As ``run_jobs``, with a runner that cannot write a read-only file even under root."""
    return functools.partial(run_job_child, tmp_path, obey_permissions=True)
