#include "common/sandbox.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstring>

#include "common/cgroup.hpp"
#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/procstate.hpp"
#include "common/pyutil.hpp"
#include "common/text.hpp"

namespace vm::sandbox {

namespace py = pybind11;

using namespace landlock;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// /tmp and /dev/shm (POSIX semaphores and shared memory, as multiprocessing
// uses them) for temporary files; the character devices programs open for
// writing. Terminals other than the child's own are left out: the child has
// none, and another's (the operator's) is not for it to write to.
const char* const kCommonWritable[] = {"/tmp", "/dev/shm", "/dev/null", "/dev/zero", "/dev/full", "/dev/tty", nullptr};

int kernel_abi() {
  long v = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

int abi() {
  proc::ProcessState& state = proc::process_state();
  if (state.abi >= 0) return state.abi;
  int found = kernel_abi();
  if (const char* forced = ::getenv(kAbiVariable)) {
    char* end = nullptr;
    long v = std::strtol(forced, &end, 10);
    if (*forced && end && !*end && v >= 0 && v < found) found = static_cast<int>(v);
  }
  state.abi = found;
  return found;
}

namespace {
std::vector<std::string> hidden_places(const std::vector<std::string>& folders,
                                       const std::vector<std::string>& places, bool holding_kept);
std::vector<std::string> readable_beside(const std::vector<std::string>& hidden);
std::vector<std::string> needed_inside(const std::vector<std::string>& hidden, const std::vector<std::string>& needed);
void allow_reading(int ruleset_fd, const std::vector<std::string>& readable, uint64_t access);
}  // namespace

int make_ruleset(int abi, const std::vector<std::string>& writable, const std::vector<std::string>& unreadable,
                 const std::vector<std::string>& unlistable, const std::vector<std::string>& needed) {
  if (abi <= 0) return -1;
  RulesetAttr attr{handled_rights(abi), 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  std::vector<std::string> places(writable);
  const proc::ProcessState& state = proc::process_state();
  for (const char* const* p = kCommonWritable; *p; ++p) {
    // (a worker's /tmp holding the worker's own places: see sandbox_self)
    if ((state.tmp_shut && std::strcmp(*p, "/tmp") == 0) || (state.shm_shut && std::strcmp(*p, "/dev/shm") == 0))
      continue;
    places.emplace_back(*p);
  }
  // What the child may not read, where there is any: reading files governed too.
  const std::vector<std::string> readable = readable_beside(hidden_places(unreadable, places, true));
  if (!readable.empty()) attr.handled_access_fs |= kReadFile;
  // What it may not list, where there is any: listing governed too.
  std::vector<std::string> listable;
  if (const std::vector<std::string> hidden = hidden_places(unlistable, places, false); !hidden.empty()) {
    listable = readable_beside(hidden);
    if (!listable.empty()) {
      attr.handled_access_fs |= kReadDir;
      for (auto& entry : needed_inside(hidden, needed)) listable.push_back(std::move(entry));
    }
  }
  Fd ruleset;
  ruleset.fd = static_cast<int>(::syscall(__NR_landlock_create_ruleset, &attr, size, 0));
  if (ruleset.fd < 0) py_util::raise_oserror(errno);
  for (const auto& place : places) {
    if (place.empty() || place.find('\0') != std::string::npos) continue;
    Fd at;
    at.fd = ::open(place.c_str(), O_PATH | O_CLOEXEC);
    if (at.fd < 0) continue;  // nothing there to allow
    struct stat st;
    if (::fstat(at.fd, &st) != 0) continue;
    PathBeneathAttr rule{};
    rule.allowed_access =
        S_ISDIR(st.st_mode) ? attr.handled_access_fs : (attr.handled_access_fs & (kFileRights | kReadFile));
    rule.parent_fd = at.fd;
    if (::syscall(__NR_landlock_add_rule, ruleset.fd, kRulePathBeneath, &rule, 0) != 0)
      py_util::raise_oserror(errno, place);
  }
  if (!readable.empty()) allow_reading(ruleset.fd, readable, kReadFile);
  if (!listable.empty()) allow_reading(ruleset.fd, listable, kReadDir);
  int fd = ruleset.fd;
  ruleset.fd = -1;
  return fd;
}

// ---- the read-only view -----------------------------------------------------

namespace {

// Whether `path` is `root` or lies beneath it (both real paths).
bool beneath_or_at(const std::string& root, const std::string& path) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The entry of `root` that holds `path` (which lies beneath it).
std::string entry_of(const std::string& root, const std::string& path) {
  size_t end = path.find('/', root.size() + 1);
  return path.substr(0, end);
}

std::string real_or_empty(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || !::realpath(path.c_str(), buf)) return {};
  return buf;
}

// What a child may need to read of the runner's own: its interpreter, its
// environment and package, its import path (real paths). A child's /tmp
// starts empty: an installation beneath it is put back at its path.
std::vector<std::string> runner_installation() {
  std::vector<std::string> out;
  py::module_ sys = py::module_::import("sys");
  std::vector<py::object> paths;
  for (const char* name : {"prefix", "base_prefix", "exec_prefix", "base_exec_prefix", "executable"})
    paths.push_back(sys.attr(name));
  paths.push_back(py::module_::import("velmora_saas").attr("__file__"));
  for (py::handle entry : sys.attr("path")) paths.push_back(py::reinterpret_borrow<py::object>(entry));
  for (const py::object& path : paths) {
    if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path)) continue;
    std::string text = text::fspath(path);
    if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) continue;
    std::string real = real_or_empty(text);
    if (!real.empty()) out.push_back(real);
  }
  return out;
}

// The folders of `folders` (real paths) a child that may write in `places`
// can be kept from reading or listing (make_ruleset): none where it may
// write in it or above it; with `holding_kept`, none that holds one of its
// places or the runner's installation either (what it must read there
// stays readable, as its folders stay listable where the ruleset allows
// them beneath: needed_inside).
std::vector<std::string> hidden_places(const std::vector<std::string>& folders,
                                       const std::vector<std::string>& places, bool holding_kept) {
  std::vector<std::string> out;
  if (folders.empty()) return out;
  std::vector<std::string> writable, needed;
  for (const auto& place : places)
    if (std::string real = real_or_empty(place); !real.empty()) writable.push_back(real);
  if (holding_kept) {
    needed = runner_installation();
    needed.insert(needed.end(), writable.begin(), writable.end());
  }
  for (const auto& u : folders) {
    if (u.find('\0') != std::string::npos) continue;
    std::string real = real_or_empty(u);
    struct stat st;
    if (real.empty() || real == "/" || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool kept = true;
    for (const auto& w : writable) kept = kept && !beneath_or_at(w, real);
    for (const auto& n : needed) kept = kept && !beneath_or_at(real, n);
    if (kept && std::find(out.begin(), out.end(), real) == out.end()) out.push_back(real);
  }
  return out;
}

// The entries of the folders of `hidden` that hold what a child needs to
// read there: the runner's installation and `needed` (real paths). An entry
// that is itself hidden is left to the entries of its own.
std::vector<std::string> needed_inside(const std::vector<std::string>& hidden, const std::vector<std::string>& needed) {
  std::vector<std::string> out, wanted = runner_installation();
  for (const auto& n : needed)
    if (std::string real = n.find('\0') == std::string::npos ? real_or_empty(n) : ""; !real.empty()) wanted.push_back(real);
  for (const auto& h : hidden)
    for (const auto& w : wanted) {
      if (w == h || !beneath_or_at(h, w)) continue;
      std::string entry = entry_of(h, w);
      if (std::find(hidden.begin(), hidden.end(), entry) == hidden.end() &&
          std::find(out.begin(), out.end(), entry) == out.end())
        out.push_back(entry);
    }
  return out;
}

// Where reading files stays allowed beside the folders of `hidden` (real
// paths): beneath every entry of each folder above them, but for the
// entries on the way to them and links (reading through a link is judged
// where it leads). None (nothing hidden) where a folder above them cannot
// be listed: what lies there would be unreadable too.
std::vector<std::string> readable_beside(const std::vector<std::string>& hidden) {
  std::vector<std::string> out;
  // "/" and every folder between it and a hidden one, but those that lie in
  // another hidden one.
  std::vector<std::string> above;
  for (const auto& h : hidden)
    for (size_t at = 0; at != std::string::npos && at < h.size(); at = h.find('/', at + 1)) {
      std::string folder = at == 0 ? "/" : h.substr(0, at);
      bool inside = false;
      for (const auto& other : hidden) inside = inside || beneath_or_at(other, folder);
      if (!inside && std::find(above.begin(), above.end(), folder) == above.end()) above.push_back(folder);
    }
  auto passed = [&](const std::string& path) {
    return std::find(above.begin(), above.end(), path) != above.end() ||
           std::find(hidden.begin(), hidden.end(), path) != hidden.end();
  };
  for (const auto& folder : above) {
    std::optional<std::vector<fs::DirEntry>> entries = fs::scandir(folder);
    if (!entries) return {};
    for (const auto& entry : *entries) {
      std::string path = folder == "/" ? "/" + entry.name : folder + "/" + entry.name;
      if (!entry.is_symlink && !passed(path)) out.push_back(std::move(path));
    }
  }
  return out;
}

// Reading (`access`: files, or listing folders) allowed beneath each of
// `readable`. One the kernel takes no rule for (a special file; a file, for
// listing) stays unreadable.
void allow_reading(int ruleset_fd, const std::vector<std::string>& readable, uint64_t access) {
  for (const auto& path : readable) {
    Fd at;
    at.fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (at.fd < 0 || ::fstat(at.fd, &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (access == kReadDir && !S_ISDIR(st.st_mode)) continue;
    PathBeneathAttr rule{};
    rule.allowed_access = access;
    rule.parent_fd = at.fd;
    (void)::syscall(__NR_landlock_add_rule, ruleset_fd, kRulePathBeneath, &rule, 0);
  }
}

// A fresh folder in the runner's scratch (out of every child's reach) with
// the child's private /tmp and /dev/shm in it, on disk. Where the scratch
// lies in one of the child's places (outside a job it is the temporary
// folder), the folder holding that place, if the runner may write there.
void make_private_places(ViewPlan& p) {
  std::string base = proc::runner_scratch();
  std::string real = real_or_empty(base);
  for (const auto& w : p.writable) {  // parents first
    if (real.empty() || !beneath_or_at(w, real)) continue;
    std::string holder = fs::dirname(w);
    if (holder != "/" && ::access(holder.c_str(), W_OK) == 0) base = holder;
    break;
  }
  std::string pattern = base + "/.velmora-private-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) py_util::raise_oserror(errno, pattern);
  p.private_root = buf.data();
  for (std::string* from : {&p.tmp_from, &p.shm_from}) {
    *from = p.private_root + (from == &p.tmp_from ? "/tmp" : "/shm");
    // The mode of a /tmp (the umask would take the sticky bit).
    if (::mkdir(from->c_str(), 0700) != 0 || ::chmod(from->c_str(), 01777) != 0) {
      int err = errno;
      fs::rmtree_quiet(p.private_root);
      py_util::raise_oserror(err, *from);
    }
  }
}

}  // namespace

bool private_tmp(const std::vector<std::string>& writable) {
  std::string tmp = real_or_empty("/tmp");
  struct stat st;
  if (tmp.empty() || tmp == "/" || ::stat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const auto& w : writable) {
    if (w.find('\0') != std::string::npos) continue;
    std::string real = real_or_empty(w);
    if (!real.empty() && real != "/" && beneath_or_at(real, tmp)) return false;
  }
  return true;
}

ViewPlan plan_view(const std::vector<std::string>& writable, const std::string& cwd,
                   const std::string& private_root) {
  ViewPlan p;
  p.uid_map = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1";
  p.gid_map = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1";
  for (const auto& w : writable) {
    if (w.find('\0') != std::string::npos) continue;
    std::string real = real_or_empty(w);
    if (!real.empty() && real != "/" &&
        std::find(p.writable.begin(), p.writable.end(), real) == p.writable.end())
      p.writable.push_back(real);
  }
  // Parents before what lies beneath them.
  std::sort(p.writable.begin(), p.writable.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size() || (a.size() == b.size() && a < b); });
  if (!cwd.empty() && cwd[0] == '/') {
    p.cwd = cwd;
  } else {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) p.cwd = cwd.empty() ? std::string(buf) : std::string(buf) + "/" + cwd;
    else p.cwd = cwd;  // left as the caller gave it
  }
  std::string tmp = real_or_empty("/tmp"), shm = real_or_empty("/dev/shm");
  // Read-only at their paths too: the runner's installation and the folder
  // the child starts in.
  std::vector<std::string> installation = runner_installation();
  if (std::string real = real_or_empty(p.cwd); !real.empty()) installation.push_back(real);
  for (std::string* place : {&tmp, &shm}) {
    struct stat st;
    if (place->empty() || *place == "/" || ::stat(place->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      place->clear();
      continue;
    }
    bool given = false;  // the child may write in the whole of it: left shared, as it is
    for (const auto& w : p.writable) given = given || beneath_or_at(w, *place);
    if (given) {
      place->clear();
      continue;
    }
    auto keep = [&](const std::string& path) {
      std::string entry = entry_of(*place, path);
      if (std::find(p.kept.begin(), p.kept.end(), entry) == p.kept.end()) p.kept.push_back(entry);
    };
    bool beneath = false;
    for (const auto& w : p.writable) {
      if (!beneath_or_at(*place, w)) continue;
      keep(w);
      beneath = true;
    }
    for (const auto& r : installation)
      if (r != *place && beneath_or_at(*place, r)) keep(r);
    (place == &tmp ? p.writable_beneath_tmp : p.writable_beneath_shm) = beneath;
  }
  p.tmp = tmp;
  p.shm = shm;
  if (!private_root.empty()) {
    p.tmp_from = private_root + "/tmp";
    p.shm_from = private_root + "/shm";
  } else if (!p.tmp.empty() || !p.shm.empty()) {
    make_private_places(p);
  }
  p.writable_fd.assign(p.writable.size(), -1);
  p.kept_fd.assign(p.kept.size(), -1);
  return p;
}

namespace {

// The check child: a change of the file beside its place must fail (and is
// looked at afterwards, so a change that went through privately is no
// failure either), a write in its place must work.
constexpr const char* kCheckProgram =
    "import os, sys\n"
    "outside, inside = sys.argv[1], sys.argv[2]\n"
    "changed = []\n"
    "for name, change in (('chmod', lambda: os.chmod(outside, 0)), ('utime', lambda: os.utime(outside, (0, 0)))):\n"
    "    try:\n"
    "        change()\n"
    "        changed.append(name)\n"
    "    except OSError:\n"
    "        pass\n"
    "open(os.path.join(inside, 'written'), 'x').close()\n"
    "print(' '.join(changed) or 'held')\n";

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + ::strerror(err); }

// Makes the view for a throwaway child of the runner's interpreter that may
// write in `inside` only, and has it try to change `outside`. Empty when
// the view holds; otherwise why not.
std::string check_view(const std::string& inside, const std::string& outside) {
  struct stat before;
  if (::stat(outside.c_str(), &before) != 0) return "checking the view: " + errno_text(errno);
  proc::Spec spec;
  spec.argv = {text::fspath(py::module_::import("sys").attr("executable")), "-I", "-S", "-c", kCheckProgram,
               outside, inside};
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"};
  spec.cwd = "/";
  spec.out = proc::Redirect::pipe();
  spec.err = proc::Redirect::pipe();
  spec.keep_tail = 4096;
  spec.timeout = 60;
  spec.sandbox = true;
  spec.writable = {inside};
  spec.view_check = true;
  proc::Result r;
  try {
    r = proc::run(spec);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object v = e.value();
    int err = py::cast<int>(v.attr("errno"));
    std::string where = py::isinstance<py::str>(v.attr("filename")) ? py::cast<std::string>(v.attr("filename")) : "";
    const std::string prefix = "the view of customer code: ";
    if (where.compare(0, prefix.size(), prefix) == 0) return where.substr(prefix.size()) + ": " + errno_text(err);
    return "starting the interpreter in it: " + errno_text(err) + (where.empty() ? "" : ": '" + where + "'");
  }
  struct stat after;
  bool unchanged = ::stat(outside.c_str(), &after) == 0 && after.st_mode == before.st_mode &&
                   after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
  std::string said = r.out;
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (!unchanged || (r.returncode == 0 && said != "held"))
    return "checking the view: a file outside the child's places could still be changed";
  if (r.timed_out) return "checking the view: the check child did not end within 60 seconds";
  if (r.returncode != 0) {
    std::string last = r.err;
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    size_t nl = last.rfind('\n');
    if (nl != std::string::npos) last.erase(0, nl + 1);
    if (last.size() > 300) last.erase(0, last.size() - 300);
    return "checking the view: the check child ended with status " + std::to_string(r.returncode) +
           (last.empty() ? "" : " (" + last + ")");
  }
  struct stat written;
  if (::stat((inside + "/written").c_str(), &written) != 0) return "checking the view: the child's write in its place was lost";
  return {};
}

}  // namespace

void plan_hidden(ViewPlan& p, const std::vector<std::string>& hidden) {
  if (hidden.empty()) return;
  std::vector<std::string> needed = runner_installation();
  needed.insert(needed.end(), p.writable.begin(), p.writable.end());
  for (const char* shared : {"/tmp", "/dev/shm"}) needed.push_back(real_or_empty(shared));
  needed.push_back(real_or_empty(p.cwd));
  for (const auto& h : hidden) {
    if (h.find('\0') != std::string::npos) continue;
    std::string real = real_or_empty(h);
    struct stat st;
    if (real.empty() || real == "/" || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool holds = false;
    for (const auto& n : needed) holds = holds || beneath_or_at(real, n);
    if (!holds && std::find(p.hidden.begin(), p.hidden.end(), real) == p.hidden.end()) p.hidden.push_back(real);
  }
}

void sandbox_self(const std::vector<std::string>& writable, const std::string& private_root) {
  if (private_root.empty() || private_root.find('\0') != std::string::npos)
    throw py::value_error("the worker's private /tmp and /dev/shm need a folder");
  int level = abi();
  // The group its runner handed down, where it makes its children's groups:
  // writable in its view, and in the view its children share where they
  // cannot make their own, so only where their Landlock rulesets (which
  // leave it out) keep them from its files (a child that could write there
  // could lift its own limit). Elsewhere the worker makes no groups, and its
  // children's keepers count alone.
  std::vector<std::string> places = writable;
  if (std::string group = level > 0 ? cgroup::handed_down() : std::string(); !group.empty()) places.push_back(group);
  Fd ruleset;
  ruleset.fd = make_ruleset(level, places);
  // /proc stays writable in its view (not in its ruleset): its children
  // map their ids there as they make views of their own inside it; what
  // runs customer code cannot write there (their rulesets leave it out).
  std::vector<std::string> view_places = places;
  view_places.emplace_back("/proc");
  ViewPlan plan = plan_view(view_places, "", private_root);
  int step = 0;
  if (int err = enter_view(plan, &step))
    py_util::raise_oserror(err, std::string("the view of the worker: ") + view_step(step));
  if (ruleset.fd >= 0) {
    if (int err = allow_private_places(plan, ruleset.fd, level))
      py_util::raise_oserror(err, std::string("the view of the worker: ") + view_step(kStepPrivateRules));
  }
  // A runner started as root made that view without a user namespace: its
  // worker keeps the right to make mount namespaces, so that its children
  // make theirs alike (a user namespace of theirs could not map root), and
  // to take every capability from them; each child, and every program it
  // starts, drops them before its program runs. Any other worker keeps none.
  const uint64_t keep = ::geteuid() == 0 ? kViewMakingCapabilities : 0;
  if (int err = drop_privileges(keep)) py_util::raise_oserror(err, "the privileges of the worker");
  // Its folder, entered again in its view.
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) py_util::raise_oserror(errno, plan.cwd);
  proc::ProcessState& state = proc::process_state();
  state.in_own_view = true;
  state.kept_capabilities = keep != 0;
  // Where its children keep this view, a rule of theirs for /tmp would cover
  // this process's places bound beneath it.
  state.tmp_shut = plan.writable_beneath_tmp;
  state.shm_shut = plan.writable_beneath_shm;
  // Its /tmp and /dev/shm are folders of the runner's user: a child that
  // shares them may take the rights off them.
  for (const char* shared : {"/tmp", "/dev/shm"}) proc::own_place(shared, false);
  // Each child of a worker makes a view of its own inside this one where it
  // can (checked now, with a throwaway child), so that what its group's
  // children share (their temporary folders' holder) is read-only to each:
  // then this process stays out of Landlock, under which they could not
  // mount (it runs no customer code, and its view keeps it from changing
  // anything outside its places). Where they cannot, they keep this view,
  // and this process enters Landlock as they do.
  state.view = -1;
  if (view() != View::Own) {
    if (ruleset.fd >= 0) {
      if (int err = restrict_self(ruleset.fd)) py_util::raise_oserror(err, "the sandbox of the worker");
    }
    // Its children keep its view: nothing kept is of use.
    if (keep) {
      if (int err = drop_privileges()) py_util::raise_oserror(err, "the privileges of the worker");
      state.kept_capabilities = false;
    }
  }
}

std::string helper_path() {
  static bool looked = false;
  static std::string found;
  if (!looked) {
    py::object package = py::module_::import("velmora_saas");
    std::string path = fs::dirname(text::fspath(package.attr("__file__"))) + "/_sandbox_exec";
    if (::access(path.c_str(), X_OK) == 0) found = path;
    looked = true;
  }
  return found;
}

View view() {
  proc::ProcessState& state = proc::process_state();
  if (state.view >= 0) return static_cast<View>(state.view);
  // Where the check fails, a worker's children keep the view it is in.
  const View without = state.in_own_view ? View::Inherited : View::Off;
  const char* forced = ::getenv(kViewVariable);
  if (forced && std::strcmp(forced, "off") == 0) {
    state.view_refusal = std::string("turned off by ") + kViewVariable;
    state.view = static_cast<int>(without);
  } else {
    // A folder of the runner's own to try it on: one place the child may
    // write and one file beside it that it must not change. (In a worker's
    // view, its scratch is where it may write.)
    py::module_ tempfile = py::module_::import("tempfile");
    std::string folder = text::fspath(tempfile.attr("mkdtemp")(py::arg("prefix") = ".velmora-view-check-",
                                                                 py::arg("dir") = proc::runner_scratch()));
    std::string inside = folder + "/inside", outside = folder + "/outside";
    std::string why;
    int fd = -1;
    if (::mkdir(inside.c_str(), 0700) != 0 ||
        (fd = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)) < 0) {
      why = "checking the view: " + errno_text(errno);
    } else {
      ::close(fd);
      try {
        why = helper_path().empty() ? "the sandbox helper _sandbox_exec is missing beside the package"
                                    : check_view(inside, outside);
      } catch (...) {
        fs::rmtree_quiet(folder);
        throw;
      }
    }
    fs::rmtree_quiet(folder);
    if (state.view < 0) {  // (another thread may have decided meanwhile)
      state.view_refusal = why;
      state.view = static_cast<int>(why.empty() ? View::Own : without);
    }
  }
  return static_cast<View>(state.view);
}

std::string view_refusal() {
  proc::ProcessState& state = proc::process_state();
  return state.view >= 0 && state.view != static_cast<int>(View::Own) ? state.view_refusal : std::string();
}

}  // namespace vm::sandbox
