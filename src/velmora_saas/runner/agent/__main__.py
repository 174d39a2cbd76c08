"""python -m velmora_saas.runner.agent [-h]: the runner's main loop; its settings come from the environment."""

import sys

from velmora_saas.runner.agent import _command_line, main

_command_line(sys.argv[1:])
main()
