"""python -m velmora_saas.tools.requirements.launchscan REPO [-o FILE]: analyse a repository's entry scripts."""

from . import main

main()
