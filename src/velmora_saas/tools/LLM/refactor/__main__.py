"""python -m velmora_saas.tools.LLM.refactor: simplify one function of a metadata document."""

from . import main

main()
