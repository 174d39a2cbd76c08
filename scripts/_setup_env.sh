# Sourced by scripts/test and scripts/demo: makes (once) a virtual
# environment that holds the build requirements, then installs the package
# into it without build isolation, so that the build folder under build/ is
# reused and a second run compiles only what changed.
#   usage: velmora_setup_env VENV_DIR EXTRAS BUILD_DIR [PIP_ARGS...]
#   (EXTRAS like "[test]" or ""; BUILD_DIR may hold {wheel_tag}; PIP_ARGS go
#   to the package's install, such as -Ccmake.define.VELMORA_TEST_MODULES=ON
#   for the test-only modules)
# Each step says what it does in one line first, and none stays silent for
# long: making the environment and installing the build requirements say
# every 15 seconds that they are still busy; the compile names the build
# folder as the build will name it, then shows the build tool's own
# progress lines ("[12/80] Building CXX ...") and, when none came for 15
# seconds, a line saying it is still busy. pip's own output, that of the
# build requirements' install included, stays out of sight (it is kept in a
# log under build/); a failed step fails the script and shows the end of
# that log.
velmora_setup_env() {
  local venv="$1" extras="$2" builddir="$3"
  shift 3
  # Each environment keeps a build folder of its own: the CMake cache
  # records the interpreter and pybind11 of the environment that built it.
  local build=(--config-settings="build-dir=$builddir")
  local python="${PYTHON:-python3}"
  local log
  log="$(_velmora_log "$builddir")"
  mkdir -p build
  : > "$log"
  if [ ! -x "$venv/bin/python" ]; then
    echo "Making the virtual environment $venv"
    # On a busy machine ensurepip alone takes minutes.
    if ! _velmora_step "making the virtual environment" "$log" "$python" -m venv "$venv"; then
      echo "Making the virtual environment failed; the end of its log ($log):" >&2
      tail -n 40 "$log" >&2
      return 1
    fi
  fi
  # Build requirements, installed once (a stamp records the pyproject they
  # came from, so a change to it installs them again).
  local stamp="$venv/.velmora-build-reqs"
  local want
  want="$(sha256sum pyproject.toml | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "Installing the build requirements into $venv (pip, scikit-build-core, pybind11, cmake, ninja)"
    # Into the log like the rest of pip's output: the warnings of a machine's
    # own pip settings ("WARNING: Location ... is ignored") included.
    if ! _velmora_step "installing the build requirements" "$log" _velmora_build_requirements "$venv/bin/python"
    then
      echo "Installing the build requirements failed; the end of its log ($log):" >&2
      tail -n 40 "$log" >&2
      return 1
    fi
    _velmora_build "$(_velmora_build_dir "$venv/bin/python" "$builddir")" "$log" \
      "$venv/bin/python" -m pip install -v --no-build-isolation "${build[@]}" "$@" ".$extras"
    echo "$want" > "$stamp"
  else
    _velmora_build "$(_velmora_build_dir "$venv/bin/python" "$builddir")" "$log" \
      "$venv/bin/python" -m pip install -v --no-build-isolation --no-deps "${build[@]}" "$@" .
  fi
}

# The build requirements' install with the environment's interpreter PYTHON.
_velmora_build_requirements() {
  "$1" -m pip install --upgrade pip &&
    "$1" -m pip install 'scikit-build-core>=0.10' 'pybind11>=2.13' cmake ninja
}

# The log of a build folder's set-up: build/setup.log for build/{wheel_tag},
# build/setup-demo.log for build/demo/{wheel_tag}.
_velmora_log() {
  local name="${1#build/}"
  name="${name//\{wheel_tag\}/}"
  name="${name%/}"
  name="${name//[^A-Za-z0-9._-]/_}"
  echo "build/setup${name:+-$name}.log"
}

# The build folder with its {wheel_tag} filled in as scikit-build-core fills
# it when it builds with PYTHON (cp311-cp311-linux_x86_64: its own command
# for that tag; the project sets no wheel.py-api), or as given when the tag
# cannot be had.
_velmora_build_dir() {
  local python="$1" builddir="$2" tag
  if [[ $builddir == *"{wheel_tag}"* ]] &&
     tag="$("$python" -m scikit_build_core.builder.wheel_tag 2>/dev/null)" && [[ $tag =~ ^[A-Za-z0-9._-]+$ ]]; then
    builddir="${builddir//\{wheel_tag\}/$tag}"
  fi
  echo "$builddir"
}

# Installs Debian's chromium, which the report's browser tests drive (never
# a downloaded browser build), when it is missing and apt-get can be used
# (as root). How long it takes depends on the network and the machine, so it
# says first what it installs and then, every 15 seconds, that it is still
# busy; apt's own output (debconf's notes included) goes to
# build/setup-chromium.log. apt may upgrade or remove packages of the
# machine's own to install it: what it will change is said (from a
# simulated install) before it changes anything. Without chromium the
# browser tests skip with the reason.
velmora_install_chromium() {
  if ! command -v chromium >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$EUID" = 0 ]; then
    local log=build/setup-chromium.log
    mkdir -p build
    : > "$log"
    echo "Installing Debian's chromium for the report's browser tests (apt-get; its output in $log)"
    if _velmora_step "reading apt's package lists" "$log" _velmora_apt_chromium_plan &&
       _velmora_apt_changes "$log" &&
       _velmora_step "installing chromium" "$log" _velmora_apt_chromium; then
      echo "Installed chromium"
    else
      echo "chromium could not be installed: the browser tests will be skipped (the end of $log follows)" >&2
      tail -n 5 "$log" >&2
    fi
  fi
  return 0
}

# The package lists brought up to date, then the install simulated: its
# "Inst"/"Remv" lines say what apt would change.
_velmora_apt_chromium_plan() {
  apt-get update -qq && apt-get install -s chromium
}

_velmora_apt_chromium() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium
}

# Says what the simulated install in LOG will change: the count of new
# packages, and by name each package of the machine's own it upgrades or
# removes ("Inst perl [5.36.0-7] (5.36.0-7+deb12u1 ...)" is an upgrade,
# "Inst chromium (...)" a new package, "Remv x [1.0]" a removal).
_velmora_apt_changes() {
  local kind name rest new=0 upgraded=() removed=()
  while read -r kind name rest; do
    case "$kind" in
      Inst) if [[ $rest == \[* ]]; then upgraded+=("$name"); else new=$((new + 1)); fi ;;
      Remv) removed+=("$name") ;;
    esac
  done < "$1"
  local said="apt-get will install $new new package(s) (chromium and what it needs)"
  if [ "${#upgraded[@]}" -gt 0 ]; then
    said+=", upgrade ${#upgraded[@]} of the machine's own (${upgraded[*]})"
  else
    said+=", upgrade none of the machine's own"
  fi
  if [ "${#removed[@]}" -gt 0 ]; then
    said+=" and remove ${#removed[@]} (${removed[*]})"
  else
    said+=" and remove none"
  fi
  echo "$said"
}

# Runs a command (the arguments after WHAT and LOG) with its output added to
# LOG, saying every 15 seconds while it lasts that it is still WHAT; returns
# the command's status.
_velmora_step() {
  local what="$1" log="$2" status
  shift 2
  # The command's status, with or without pipefail.
  "$@" 2>&1 | _velmora_progress "$what" "$log" && status=("${PIPESTATUS[@]}") || status=("${PIPESTATUS[@]}")
  return "${status[0]}"
}

# Runs the package's install (the arguments after the build folder and the
# log), saying first what is built and about how long it takes, then showing
# the build's progress; pip's output is added to the log. Returns pip's
# status.
_velmora_build() {
  local builddir="$1" log="$2"
  shift 2
  local pattern="${builddir//\{wheel_tag\}/*}" found=""
  mkdir -p "$(dirname "$log")"
  # A build folder whose wheel tag could not be had: any folder matching it
  # that holds a ninja file means a rebuild.
  compgen -G "$pattern/build.ninja" >/dev/null && found=1
  if [ -n "$found" ]; then
    echo "Building velmora_saas (C++ extension modules) in $builddir: only what changed is compiled, from seconds to a few minutes"
  else
    echo "Building velmora_saas (about 130 C++ files into extension modules) in $builddir: about 3 minutes on 8 idle cores, 15 or more on a busy machine; progress follows"
  fi
  if ! "$@" 2>&1 | tee -a "$log" | _velmora_progress; then
    echo "The build of velmora_saas failed; the end of its log ($log):" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
  echo "Built and installed velmora_saas"
}

# Filters the output of `pip install -v` down to the build tool's progress
# lines; when nothing was shown for 15 seconds it says the build is still
# going.
#   usage: _velmora_progress [WHAT [LOG]]  (WHAT: "building" unless given;
#   with LOG every line read is added to it)
_velmora_progress() {
  local what="${1:-building}" log="${2:-}"
  local line part="" start=$SECONDS last=$SECONDS wait status=""
  local quiet="${_VELMORA_QUIET_SECONDS:-15}"  # a shorter pause for the tests
  while :; do
    # Looked at after every line as well as when a read times out: a tool
    # that prints a line every half second but no progress line is quiet
    # for the one watching, too.
    if [ $((SECONDS - last)) -ge "$quiet" ]; then
      echo "  ... still $what ($((SECONDS - start)) s so far)"
      last=$SECONDS
    fi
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
        continue
      fi
      # End of the output; a last line without a line break is looked at too.
      line="$part$line"
      [ -n "$line" ] || break
      part=""
      status=end
    fi
    [ -z "$log" ] || printf '%s\n' "$line" >>"$log"
    if [[ $line =~ ^[[:space:]]*(\[[0-9]+/[0-9]+\][[:space:]].*)$ ]]; then
      echo "  ${BASH_REMATCH[1]}"
      last=$SECONDS
    fi
    [ "$status" != end ] || break
  done
}
