"""python -m velmora_saas.tools.LLM.refactor ANALYTICS [--name NAME] [--model MODEL]: simplify one function of a metadata document."""

from . import main

main()
