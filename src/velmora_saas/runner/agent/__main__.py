"""python -m velmora_saas.runner.agent: the runner's main loop."""

from velmora_saas.runner.agent import main

main()
