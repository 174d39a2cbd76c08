"""Extracts the structure of a repository into a metadata tree.

    python scripts/extract_demo.py [REPOSITORY]

Runs the source structure extraction, the directory summary and the
testability summary (with the entry-script function map when the
entry-script analysis is installed) on REPOSITORY, by default the sample
repository tests/fixtures/sample_repo, and writes the tree to the folder
"Summary" under the current folder.
"""

import os
import sys

import velmora_saas
import tools.metadata.srcatlas as srcatlas

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_REPO = os.path.join(os.path.dirname(HERE), "tests", "fixtures", "sample_repo")


def main(argv=None):
    args = sys.argv[1:] if argv is None else argv
    if len(args) > 1 or (args and args[0] in ("-h", "--help")):
        print(__doc__.strip())
        return 0 if args and args[0] in ("-h", "--help") else 2
    repo = os.path.abspath(args[0] if args else SAMPLE_REPO)
    if not os.path.isdir(repo):
        print(f"not a folder: {repo}", file=sys.stderr)
        return 2
    tree = os.path.abspath("Summary")
    methods = os.path.join(velmora_saas.PACKAGE_DIR, "builtin_methods.txt")
    srcatlas.extract_directory_structure(repo, tree, methods)
    srcatlas.generate_directory_summary(tree)
    try:
        import tools.requirements.launchscan  # noqa: F401
    except ImportError:
        print("The entry-script analysis (tools.requirements.launchscan) is not installed yet: "
              "the testability summary is made without the entry-script function map.")
        srcatlas.generate_launchscan_summary(summary_root=tree)
    else:
        srcatlas.generate_launchscan_summary(summary_root=tree, repo_root=repo)
    print(f"Metadata tree of {repo} written to {tree}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
