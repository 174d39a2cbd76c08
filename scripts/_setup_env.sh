# Sourced by scripts/test and scripts/demo: makes (once) a virtual
# environment that holds the build requirements, then installs the package
# into it without build isolation, so that the build folder under build/ is
# reused and a second run compiles only what changed.
#   usage: velmora_setup_env VENV_DIR EXTRAS BUILD_DIR [PIP_ARGS...]
#   (EXTRAS like "[test]" or ""; BUILD_DIR may hold {wheel_tag}; PIP_ARGS go
#   to the package's install, such as -Ccmake.define.VELMORA_TEST_MODULES=ON
#   for the test-only modules)
velmora_setup_env() {
  local venv="$1" extras="$2" builddir="$3"
  shift 3
  # Each environment keeps a build folder of its own: the CMake cache
  # records the interpreter and pybind11 of the environment that built it.
  local build=(--config-settings="build-dir=$builddir")
  local python="${PYTHON:-python3}"
  if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
  fi
  # Build requirements, installed once (a stamp records the pyproject they
  # came from, so a change to it installs them again).
  local stamp="$venv/.velmora-build-reqs"
  local want
  want="$(sha256sum pyproject.toml | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q 'scikit-build-core>=0.10' 'pybind11>=2.13' cmake ninja
    "$venv/bin/python" -m pip install -q --no-build-isolation "${build[@]}" "$@" ".$extras"
    echo "$want" > "$stamp"
  else
    "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps "${build[@]}" "$@" .
  fi
}
