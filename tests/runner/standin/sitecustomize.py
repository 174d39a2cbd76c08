# Loads the stand-in pipeline before anything else, so that the runner's
# "from pipeline import ..." finds it whatever lies in the package folder.
import pipeline  # noqa: F401
