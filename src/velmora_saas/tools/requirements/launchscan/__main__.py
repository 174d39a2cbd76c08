"""python -m velmora_saas.tools.requirements.launchscan REPO [-o FILE]"""

from velmora_saas.tools.requirements.launchscan import main

main()
