"""The interface every language adapter implements.

The orchestration reaches all language-specific work through one adapter
object: function discovery into a metadata tree, the directory and
testability summaries, entry-script discovery, pytest ids, input/output
capture, source rebuild and dependency installation.
"""

from abc import ABC, abstractmethod


class LanguageAdapter(ABC):
    """One language's implementation of the orchestration's operations."""

    @abstractmethod
    def discover_functions(self, repo_dir, metadata_dir, builtin_methods_file):
        """Write one metadata document per source file of repo_dir under metadata_dir."""

    @abstractmethod
    def generate_directory_summary(self, metadata_dir):
        """Write the directory summary of a metadata tree."""

    @abstractmethod
    def discover_launchscan(self, repo_dir, scan_dir=None):
        """Return the entry scripts of a repository."""

    @abstractmethod
    def generate_launchscan_summary(self, metadata_dir, repo_dir):
        """Write the testability summary and the entry-script map of a metadata tree."""

    @abstractmethod
    def discover_pytest_ids(self, script_path):
        """Return the pytest ids of a test script."""

    @abstractmethod
    def capture_io(self, entry_script, target_functions, repo_root, output_file, pytest_test_ids=None):
        """Run an entry script and record the inputs and outputs of the target functions."""

    @abstractmethod
    def rebuild_source(self, json_root, output_root):
        """Rebuild source files from a metadata tree."""

    @abstractmethod
    def install_dependencies(self, packages):
        """Install the given packages into the running environment."""
