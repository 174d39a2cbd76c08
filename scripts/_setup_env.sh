# Sourced by scripts/test and scripts/demo: makes (once) a virtual
# environment that holds the build requirements, then installs the package
# into it without build isolation, so that the build folder under build/ is
# reused and a second run compiles only what changed.
#   usage: velmora_setup_env VENV_DIR EXTRAS BUILD_DIR [PIP_ARGS...]
#   (EXTRAS like "[test]" or ""; BUILD_DIR may hold {wheel_tag}; PIP_ARGS go
#   to the package's install, such as -Ccmake.define.VELMORA_TEST_MODULES=ON
#   for the test-only modules)
# The compile takes minutes, so it says what it does: one line before the
# build, then the build tool's own progress lines ("[12/80] Building CXX
# ...") and, when none came for a minute, a line saying it is still busy.
# pip's own chatter stays out of sight (it is kept in a log beside the build
# folder); a failed build fails the script and shows the end of that log.
velmora_setup_env() {
  local venv="$1" extras="$2" builddir="$3"
  shift 3
  # Each environment keeps a build folder of its own: the CMake cache
  # records the interpreter and pybind11 of the environment that built it.
  local build=(--config-settings="build-dir=$builddir")
  local python="${PYTHON:-python3}"
  if [ ! -x "$venv/bin/python" ]; then
    echo "Making the virtual environment $venv"
    "$python" -m venv "$venv"
  fi
  # Build requirements, installed once (a stamp records the pyproject they
  # came from, so a change to it installs them again).
  local stamp="$venv/.velmora-build-reqs"
  local want
  want="$(sha256sum pyproject.toml | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "Installing the build requirements into $venv (pip, scikit-build-core, pybind11, cmake, ninja)"
    "$venv/bin/python" -m pip install -q --upgrade pip
    "$venv/bin/python" -m pip install -q 'scikit-build-core>=0.10' 'pybind11>=2.13' cmake ninja
    _velmora_build "$builddir" "$venv/bin/python" -m pip install -v --no-build-isolation "${build[@]}" "$@" ".$extras"
    echo "$want" > "$stamp"
  else
    _velmora_build "$builddir" "$venv/bin/python" -m pip install -v --no-build-isolation --no-deps "${build[@]}" "$@" .
  fi
}

# Runs the package's install (the arguments after the build folder), saying
# first what is built and about how long it takes, then showing the build's
# progress; returns pip's status.
_velmora_build() {
  local builddir="$1"
  shift
  local pattern="${builddir//\{wheel_tag\}/*}" found=""
  # build/setup.log for build/{wheel_tag}, build/setup-demo.log for build/demo/{wheel_tag}
  local name="${builddir#build/}"
  name="${name//\{wheel_tag\}/}"
  name="${name%/}"
  name="${name//[^A-Za-z0-9._-]/_}"
  local log="build/setup${name:+-$name}.log"
  mkdir -p build
  # The build folder's name holds the wheel tag, which only the build knows:
  # any folder matching it that holds a ninja file means a rebuild.
  compgen -G "$pattern/build.ninja" >/dev/null && found=1
  if [ -n "$found" ]; then
    echo "Building velmora_saas (C++ extension modules) in $builddir: only what changed is compiled, from seconds to a few minutes"
  else
    echo "Building velmora_saas (about 130 C++ files into extension modules) in $builddir: about 3 minutes on 8 idle cores, 15 or more on a busy machine; progress follows"
  fi
  if ! "$@" 2>&1 | tee "$log" | _velmora_progress; then
    echo "The build of velmora_saas failed; the end of its log ($log):" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
  echo "Built and installed velmora_saas"
}

# Filters the output of `pip install -v` down to the build tool's progress
# lines; when nothing was shown for a minute it says the build is still going.
_velmora_progress() {
  local line part="" start=$SECONDS last=$SECONDS wait status=""
  local quiet="${_VELMORA_QUIET_SECONDS:-60}"  # a shorter pause for the tests
  while :; do
    wait=$((last + quiet - SECONDS))
    [ "$wait" -ge 1 ] || wait=1
    if IFS= read -r -t "$wait" line; then
      line="$part$line"
      part=""
    else
      status=$?
      if [ "$status" -gt 128 ]; then
        # Timed out: what was read of an unfinished line is kept.
        part="$part$line"
        if [ $((SECONDS - last)) -ge "$quiet" ]; then
          echo "  ... still building ($((SECONDS - start)) s so far)"
          last=$SECONDS
        fi
        continue
      fi
      # End of the output; a last line without a line break is looked at too.
      line="$part$line"
      [ -n "$line" ] || break
      part=""
      status=end
    fi
    if [[ $line =~ ^[[:space:]]*(\[[0-9]+/[0-9]+\][[:space:]].*)$ ]]; then
      echo "  ${BASH_REMATCH[1]}"
      last=$SECONDS
    fi
    [ "$status" != end ] || break
  done
}
