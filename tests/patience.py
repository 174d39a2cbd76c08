"""How long a test waits for a child before it gives up: a safety net against a hang, never a
measure of speed. A bound is given as the seconds it allows on an idle machine and is stretched by
the machine's load when the wait begins (never shortened), so that a test an idle machine passes
also passes on a busy one: at a load of 80 on 8 cores a bound of 300 s waits 3,000 s."""

import os


def load_factor() -> float:
    """How many times busier than its cores the machine is (at least 1): the larger of the load
    averages over 1 and 5 minutes per core this process may use."""
    try:
        load = max(os.getloadavg()[:2])
    except OSError:  # no load average here
        return 1.0
    return max(1.0, load / max(1, len(os.sched_getaffinity(0))))


def patience(seconds: float) -> float:
    """`seconds` on an idle machine, stretched by the machine's load now."""
    return seconds * load_factor()
