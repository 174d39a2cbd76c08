// One job: its folder, the pipeline configuration, the pipeline run with a
// log function that keeps every message, and the complete result document.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fsutil.hpp"
#include "common/proc.hpp"
#include "common/pyutil.hpp"
#include "common/recorded_time.hpp"
#include "common/text.hpp"
#include "common/typedargs.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "runner/agent/agent.hpp"

namespace vm::agent {

namespace {

// The code host's web address that a repository's full name is appended to.
constexpr const char* kCodeHostPrefix = "https://github.com/";
constexpr Py_ssize_t kLogTail = 200;
constexpr double kMaxCollectTimeoutSeconds = recorded_time::kMaxCollectSeconds;  // one day
constexpr double kMaxTimeoutMultiplier = recorded_time::kMaxTimeoutMultiplier;

// Compiled once: makes the job's log function, a real Python function
// `log(msg)` whose qualified name says where it belongs.
py::object& log_factory() {
  static py::object* f = nullptr;
  if (!f) f = new py::object();
  return *f;
}

py::object log_impl(py::list lines, py::handle msg) {
  typedargs::str(msg, "msg");
  py::module_::import("builtins").attr("print")(msg);
  lines.append(msg);
  return py::none();
}

py::object make_log(py::list lines) {
  py::cpp_function impl([lines](py::handle msg) { return log_impl(lines, msg); });
  py::object log = log_factory()(impl);
  log.attr("__qualname__") = py::str("run_job.<locals>.log");
  log.attr("__module__") = module().attr("__name__");
  return log;
}

// ---- job record checks -------------------------------------------------------
// A job record comes from outside: every field of the wrong shape fails the
// job at its pickup, naming the field, before anything is made, cloned or
// run. Unchecked, an objective that is not a text would fail deep in the
// collection with a worker's traceback, an unknown one would run silently as
// "loc", a repository name of null would clone ".../None", a numeric job id
// would fail on a path, a flag "no" would count as true, a text where a list
// belongs would be taken character by character, and a time limit of NaN,
// infinity, 0 or less, or an absurd size, would leave a looping script
// running for ever or kill every script at once.

constexpr size_t kMaxNamePart = 255;  // a folder name's bytes

struct Fault {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

Fault bad_field(const char* field, const std::string& expected, py::handle value, bool secret = false) {
  std::string got;
  if (secret) {
    got = std::string("a value of type ") + Py_TYPE(value.ptr())->tp_name;  // never the value itself
  } else {
    try {
      py::str shown = py::repr(value);
      if (PyUnicode_GET_LENGTH(shown.ptr()) > 200) shown = py::str(shown[py::slice(0, 200, 1)]) + py::str("...");
      got = text::to_utf8(shown);
    } catch (py::error_already_set& e) {
      // (a value nested deeper than repr goes)
      if (!py_util::is_exception_family(e)) throw;
      got = std::string("a value of type ") + Py_TYPE(value.ptr())->tp_name;
    }
  }
  return {std::string("job field '") + field + "' must be " + expected + ", got " + got};
}

Fault missing_field(const char* field, const std::string& expected) {
  return {std::string("job field '") + field + "' must be " + expected + "; the job has none"};
}

// A text that holds no control character, line or paragraph separator
// (str.isprintable), nor, unless `space`, a blank: it is shown in lines.
bool printable(py::handle v, bool space) {
  if (!py::cast<bool>(v.attr("isprintable")())) return false;
  if (space) return true;
  int has = PySequence_Contains(v.ptr(), py::str(" ").ptr());
  if (has < 0) throw py::error_already_set();
  return has == 0;
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

// The text of `v` as UTF-8, or nothing for a text with lone surrogates
// (a JSON text may hold one, escaped).
std::optional<std::string> utf8_of(py::handle v) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(p, static_cast<size_t>(n));
}

bool compare(py::handle a, py::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_number(py::handle v) {
  return !PyBool_Check(v.ptr()) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
}

// The owner and the repository on the code host: "owner/name", each of
// letters, digits, '.', '_' and '-', the owner starting with a letter or a
// digit, the name not "." or "..".
bool is_repo_full_name(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos || s.find('/', slash + 1) != std::string::npos || s.size() > 256) return false;
  std::string owner = s.substr(0, slash), name = s.substr(slash + 1);
  auto plain = [](const std::string& part) {
    if (part.empty()) return false;
    for (unsigned char c : part)
      if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
  };
  return plain(owner) && plain(name) && std::isalnum(static_cast<unsigned char>(owner[0])) && name != "." &&
         name != "..";
}

const char* const kObjectives[] = {"loc", "speed"};

struct JobFields {
  py::dict job;
  // The record's value, or nothing when the key is missing.
  std::optional<py::object> get(const char* key) const {
    PyObject* v = PyDict_GetItemWithError(job.ptr(), py::str(key).ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(v);
  }
};

// An optional text: missing or null for none.
Fault optional_text(const JobFields& f, const char* field, bool secret = false) {
  auto v = f.get(field);
  if (!v || v->is_none() || is_text(*v)) return {};
  return bad_field(field, "a text or null", *v, secret);
}

// A flag: true or false, or missing or null for its default. Any other
// value ("no", 0, 1) is refused rather than taken by its truth value.
Fault flag(const JobFields& f, const char* field) {
  auto v = f.get(field);
  if (!v || v->is_none() || PyBool_Check(v->ptr())) return {};
  return bad_field(field, "true or false (or null for false)", *v);
}

// A list of texts, or missing or null for none. With `unicode`, each text
// holds no lone surrogate (which a JSON text may hold, escaped): the names
// of functions come from sources read as Unicode, which cannot hold one.
Fault text_list(const JobFields& f, const char* field, bool unicode = false) {
  auto v = f.get(field);
  if (!v || v->is_none()) return {};
  bool ok = PyList_Check(v->ptr()), whole = true;
  if (ok)
    for (py::handle item : py::reinterpret_borrow<py::list>(*v)) {
      if (!is_text(item)) ok = false;
      else if (unicode && !utf8_of(item)) whole = false;
    }
  if (!ok) return bad_field(field, "a list of texts", *v);
  return whole ? Fault{} : bad_field(field, "a list of texts without lone surrogates (no function's name holds one)", *v);
}

// A number above 0 and at most `hi` (NaN and infinities fail the
// comparisons), or missing or null for the default.
Fault positive(const JobFields& f, const char* field, double hi, const char* what) {
  auto v = f.get(field);
  if (!v || v->is_none()) return {};
  if (is_number(*v) && compare(*v, py::int_(0), Py_GT) && compare(*v, py::float_(hi), Py_LE)) return {};
  return bad_field(field, what, *v);
}

// A whole number from 0 to 10 (an integral float is taken as that integer),
// or missing or null for the default.
bool retries_ok(py::handle v) {
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AS_DOUBLE(v.ptr());
    return std::isfinite(d) && d == std::floor(d) && d >= 0 && d <= 10;
  }
  return is_number(v) && compare(v, py::int_(0), Py_GE) && compare(v, py::int_(10), Py_LE);
}

py::object checked_retries(py::object v) {
  if (v.is_none() || !PyFloat_Check(v.ptr())) return v;
  return py::int_(static_cast<long>(PyFloat_AS_DOUBLE(v.ptr())));
}

constexpr const char* kJobIdExpected = "a text naming a single folder (not empty, '.' or '..', no '/', no control "
                                       "character, at most 255 bytes)";

Fault job_id_fault(const JobFields& f) {
  auto v = f.get("job_id");
  if (!v) return missing_field("job_id", kJobIdExpected);
  if (!is_text(*v)) return bad_field("job_id", kJobIdExpected, *v);
  auto id = utf8_of(*v);
  if (!id || !fs::is_safe_name_part(*id) || !printable(*v, true) || id->size() > kMaxNamePart)
    return bad_field("job_id", kJobIdExpected, *v);
  return {};
}

}  // namespace

std::string runner_job_id_fault(py::handle job_h) {
  JobFields f{py::reinterpret_borrow<py::dict>(job_h)};
  const char* expected = "a whole number or a non-empty text";
  auto v = f.get("runner_job_id");
  if (!v) return missing_field("runner_job_id", expected).text;
  if ((PyLong_Check(v->ptr()) && !PyBool_Check(v->ptr())) || (is_text(*v) && PyUnicode_GET_LENGTH(v->ptr()) > 0))
    return {};
  return bad_field("runner_job_id", expected, *v).text;
}

std::string job_field_fault(py::handle job_h) {
  JobFields f{py::reinterpret_borrow<py::dict>(job_h)};
  if (Fault e = job_id_fault(f)) return e.text;

  const char* repo_expected = "a text 'owner/name' (letters, digits, '.', '_' and '-')";
  auto repo = f.get("repo_full_name");
  if (!repo) return missing_field("repo_full_name", repo_expected).text;
  auto repo_text = is_text(*repo) ? utf8_of(*repo) : std::nullopt;
  if (!repo_text || !is_repo_full_name(*repo_text)) return bad_field("repo_full_name", repo_expected, *repo).text;

  const char* branch_expected = "a text without white space or control characters, not starting with '-' (the "
                                "empty text or null for the repository's default branch)";
  auto branch = f.get("branch");
  if (!branch) return missing_field("branch", branch_expected).text;
  // A backend may send null for the default branch, as for the empty text:
  // the pipeline then clones the repository's default branch.
  if (!branch->is_none()) {
    auto branch_text = is_text(*branch) ? utf8_of(*branch) : std::nullopt;
    if (!branch_text || !printable(*branch, false) || (!branch_text->empty() && (*branch_text)[0] == '-'))
      return bad_field("branch", branch_expected, *branch).text;
  }

  const char* objective_expected = "'loc' or 'speed'";
  auto objective = f.get("objective");
  if (!objective) return missing_field("objective", objective_expected).text;
  bool known = false;
  if (is_text(*objective))
    for (const char* o : kObjectives) known = known || py_util::equal(*objective, py::str(o));
  if (!known) return bad_field("objective", objective_expected, *objective).text;

  if (Fault e = optional_text(f, "github_token", true)) return e.text;
  if (Fault e = text_list(f, "targets", true)) return e.text;
  if (Fault e = text_list(f, "entry_scripts")) return e.text;
  if (Fault e = optional_text(f, "custom_test_script")) return e.text;
  if (Fault e = flag(f, "unit_tests_enabled")) return e.text;
  if (Fault e = flag(f, "unit_tests_lenient_original_failures")) return e.text;
  if (Fault e = positive(f, "collect_timeout_s", kMaxCollectTimeoutSeconds,
                         "a number of seconds above 0 and at most 86400"))
    return e.text;
  if (Fault e = positive(f, "timeout_multiplier", kMaxTimeoutMultiplier, "a number above 0 and at most 100"))
    return e.text;
  if (auto v = f.get("max_retries"); v && !v->is_none() && !retries_ok(*v))
    return bad_field("max_retries", "a whole number from 0 to 10", *v).text;
  if (Fault e = flag(f, "explore")) return e.text;
  if (Fault e = optional_text(f, "llm_provider")) return e.text;
  if (Fault e = optional_text(f, "llm_api_key", true)) return e.text;
  return {};
}

namespace {

py::object env_get(const char* name, py::object default_value) {
  return py::module_::import("os").attr("environ").attr("get")(name, default_value);
}

using py_util::truthy;

py::object or_none(py::object v) { return truthy(v) ? v : py::none(); }

py::object or_default(py::object v, py::object d) { return v.is_none() ? d : v; }

// ---- a job that runs out of disk space -------------------------------------
// A repository too large for the work folder's file system fails its job;
// what that job wrote (its partial clone, its copies) would otherwise stay
// and fail every job after it for want of the same space. Such a job
// removes what it wrote and says so, with the space it found and the space
// it took.

// Less free space than this, after a job failed, means the job failed for
// want of it.
constexpr long long kNearlyFull = 1LL << 20;

// The bytes free to the runner's user on the file system of `path`; -1 when
// it cannot be asked.
long long free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

std::string size_text(long long bytes) {
  char buf[64];
  if (bytes < (1 << 20))
    std::snprintf(buf, sizeof buf, "%lld KB", (bytes + 1023) / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// The names in the folder `path` (none when it cannot be listed).
std::set<std::string> entries_of(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// The disk space the entry `name` of the folder `dir_fd` takes, no link
// followed and no other file system entered (what a folder without rights
// holds is not counted: at least this much).
long long space_taken(int dir_fd, const char* name, dev_t dev, int depth = 0) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev) return 0;
  long long total = static_cast<long long>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode) || depth > 256) return total;
  int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return total;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return total;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    total += space_taken(fd, e->d_name, dev, depth + 1);
  }
  ::closedir(d);
  return total;
}

// Whether the exception `e` (or one it was raised from or during) says the
// disk was full: an OSError with ENOSPC or EDQUOT, or a tool's failure whose
// text says so (git's "No space left on device").
bool ran_out_of_space(const py::error_already_set& e) {
  py::object exc = e.value();
  for (int hops = 0; hops < 16 && exc && !exc.is_none(); ++hops) {
    if (PyObject_IsInstance(exc.ptr(), PyExc_OSError) == 1) {
      py::object no = exc.attr("errno");
      if (PyLong_Check(no.ptr())) {
        long v = PyLong_AsLong(no.ptr());
        if (v == ENOSPC || v == EDQUOT) return true;
      }
    }
    PyErr_Clear();
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(exc.ptr()));
    if (!text) {
      PyErr_Clear();
    } else {
      std::string t = text::to_utf8(text);
      if (t.find("No space left on device") != std::string::npos || t.find("Disk quota exceeded") != std::string::npos)
        return true;
    }
    PyObject* next = PyException_GetCause(exc.ptr());
    if (!next) next = PyException_GetContext(exc.ptr());
    exc = py::reinterpret_steal<py::object>(next);
  }
  return false;
}

// What the job wrote in `job_dir` (the entries that were not there before it
// started) is removed; the exception raised says so, from `cause`.
[[noreturn]] void fail_for_space(const std::string& job_dir, const std::set<std::string>& before,
                                 long long free_at_start, const py::error_already_set& cause) {
  long long written = 0;
  std::vector<std::string> made;
  struct stat dir_st {};
  int dir_fd = ::open(job_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0 && ::fstat(dir_fd, &dir_st) == 0) {
    for (const auto& name : entries_of(job_dir)) {
      if (before.count(name)) continue;
      made.push_back(name);
      written += space_taken(dir_fd, name.c_str(), dir_st.st_dev);
    }
  }
  if (dir_fd >= 0) ::close(dir_fd);
  std::vector<std::string> stayed;
  for (const auto& name : made)
    for (const auto& u : fs::remove_tree(job_dir + "/" + name)) stayed.push_back(fs::unremoved_line(u));
  std::string message = "the job ran out of disk space in its folder " + text::to_utf8(text::fs_to_py(job_dir)) + ": ";
  message += free_at_start >= 0 ? size_text(free_at_start) + " were free when it started" : "the free space could not be read";
  message += ", and it had written " + size_text(written) + " when it failed (a job needs about three times its "
             "repository's size, and more for its recordings); ";
  if (made.empty())
    message += "it had made nothing there to remove";
  else if (stayed.empty())
    message += "what it wrote (" + text::join(made, ", ") + ") is removed, so that the jobs after it have the space";
  else
    message += "what it wrote (" + text::join(made, ", ") + ") is removed but for: " + text::join(stayed, "; ");
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(py::int_(ENOSPC), text::to_py(message));
  PyException_SetCause(exc.ptr(), cause.value().inc_ref().ptr());
  PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
  PyErr_SetObject(PyExc_OSError, exc.ptr());
  throw py::error_already_set();
}

}  // namespace

// Where customer code gets no read-only view of the file system, a child may
// take every right off the work folder, the job's folder or a folder on the
// way to them, which the runner's user owns: the runner gives each of its
// own folders back the mode it had at the start before each job (and after
// each child; the pipeline does after each step), and the rights it needs
// to the work and job folders, so that one job cannot stop the ones after
// it. Where it cannot (a folder of another user), the job fails with a line
// that names the folder it could not pass.
void take_back_rights(py::handle folder, const char* what) {
  std::string path = text::fspath(folder);
  proc::take_back_places();
  for (const auto& u : fs::give_back_rights(path, false)) {
    if (::access(path.c_str(), R_OK | W_OK | X_OK) == 0) continue;
    std::string blocked = proc::first_unreachable(path);
    if (!blocked.empty() && blocked != path) {
      int err = ::access(blocked.c_str(), X_OK) == 0 ? u.err : errno;
      py_util::raise(PyExc_PermissionError,
                     std::string("the runner lacks its rights on ") + text::to_utf8(text::fs_to_py(blocked)) +
                         ", on the way to its " + what + " " + text::to_utf8(text::fs_to_py(path)) +
                         ", and cannot give them back: " + std::strerror(err));
    }
    py_util::raise(PyExc_PermissionError,
                   std::string("the runner lacks its rights on its ") + what + " " +
                       text::to_utf8(text::fs_to_py(u.path)) + " and cannot give them back: " + std::strerror(u.err));
  }
}

void prepare_log_factory() {
  py::dict ns;
  ns["__builtins__"] = py::module_::import("builtins");
  const char* src =
      "def _make_log(impl):\n"
      "    def log(msg):\n"
      "        return impl(msg)\n"
      "    return log\n";
  PyObject* code = Py_CompileString(src, "<runner.agent>", Py_file_input);
  if (!code) throw py::error_already_set();
  py::object code_obj = py::reinterpret_steal<py::object>(code);
  PyObject* res = PyEval_EvalCode(code_obj.ptr(), ns.ptr(), ns.ptr());
  if (!res) throw py::error_already_set();
  Py_DECREF(res);
  log_factory() = ns["_make_log"];
}

py::dict run_job(py::handle job_h, py::handle workdir, py::handle cfg_h) {
  typedargs::dict(job_h, "job");
  typedargs::dict(cfg_h, "cfg");
  py::dict job = py::reinterpret_borrow<py::dict>(job_h);
  py::dict cfg = py::reinterpret_borrow<py::dict>(cfg_h);

  py::object job_id = job[py::str("job_id")];
  // Every field, before anything is made (the main loop checked them at the
  // pickup already; a caller in-process gets the same refusal).
  if (std::string fault = job_field_fault(job); !fault.empty()) py_util::raise(PyExc_ValueError, fault);
  PyObject* joined = PyNumber_TrueDivide(workdir.ptr(), job_id.ptr());  // workdir / job_id
  if (!joined) throw py::error_already_set();
  py::object job_dir = py::reinterpret_steal<py::object>(joined);

  py::object collect_timeout_s = job.attr("get")("collect_timeout_s");
  py::object timeout_multiplier = job.attr("get")("timeout_multiplier");
  py::object max_retries = checked_retries(job.attr("get")("max_retries"));
  // Read now, so that a value that changed since the start fails here too.
  py::object refactor_groups = group_count("REFACTOR_GROUPS");
  py::object entry_script_groups = group_count("ENTRY_SCRIPT_GROUPS");

  take_back_rights(workdir, "work folder");
  take_back_rights(job_dir, "job's folder");
  job_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // A work folder made just now is the runner's own from here on, with the
  // mode it was made with.
  proc::own_place(text::fspath(workdir), true);

  bool explore = truthy(job.attr("get")("explore"));

  py::dict kw;
  kw["github_repo_url"] = py::str(kCodeHostPrefix) + py::str(job[py::str("repo_full_name")]);
  py::object pat = env_get("VELMORA_RUNNER_GIT_PAT", py::none());
  py::object job_token = job.attr("get")("github_token");
  py::object github_token = py::str("");
  if (truthy(pat))
    github_token = pat;
  else if (truthy(job_token))
    github_token = job_token;
  kw["github_token"] = github_token;
  kw["branch"] = job[py::str("branch")];
  kw["image_dir"] = job_dir;
  kw["objective"] = job[py::str("objective")];
  kw["model"] = env_get("LLM_MODEL", py::str(llm::kPerFunctionModel));
  kw["refactor_groups"] = refactor_groups;
  kw["entry_script_groups"] = entry_script_groups;
  kw["job_id"] = job[py::str("job_id")];
  kw["target_functions"] = or_none(job.attr("get")("targets"));
  kw["entry_scripts"] = or_none(job.attr("get")("entry_scripts"));
  kw["unit_tests_enabled"] = job.attr("get")("unit_tests_enabled", false);
  kw["unit_tests_lenient_original_failures"] = job.attr("get")("unit_tests_lenient_original_failures", false);
  kw["custom_test_script"] = or_none(job.attr("get")("custom_test_script"));
  kw["collect_timeout_s"] = or_default(collect_timeout_s, py::float_(300.0));
  // The job's limit per entry script bounds every time read from its
  // recordings in this process too (the merge across groups).
  recorded_time::ScopedCollectLimit limit(py::cast<double>(py::float_(kw["collect_timeout_s"])));
  kw["timeout_multiplier"] = or_default(timeout_multiplier, py::float_(5.0));
  kw["max_retries"] = or_default(max_retries, py::int_(2));
  kw["explore"] = py::bool_(explore);
  kw["llm_provider"] = job.attr("get")("llm_provider");
  kw["llm_api_key"] = job.attr("get")("llm_api_key");
  kw["proxyrelay_backend_url"] = cfg[py::str("backend_url")];
  kw["proxyrelay_runner_id"] = cfg[py::str("runner_id")];
  kw["proxyrelay_token"] = cfg[py::str("token")];
  py::object config = module().attr("PipelineConfig")(**kw);

  py::list steps;
  for (const char* s : {"clone", "metadata", "execute1"}) steps.append(py::str(s));
  if (!explore)
    for (const char* s : {"build_tests", "execute2", "rebuild"}) steps.append(py::str(s));

  py::list log_lines;
  py::object log = make_log(log_lines);
  std::string job_path = text::fspath(job_dir);
  std::set<std::string> before = entries_of(job_path);
  long long free_at_start = free_bytes(job_path);
  py::object state;
  try {
    state = module().attr("run_steps")(config, steps, py::arg("log_fn") = log);
  } catch (py::error_already_set& e) {
    // git's failed checkout says only "unable to write file": a file system
    // left (nearly) full by the failed job counts too.
    if (!py_util::is_exception_family(e)) throw;
    long long left = free_bytes(job_path);
    if (!ran_out_of_space(e) && !(left >= 0 && left < kNearlyFull)) throw;
    fail_for_space(job_path, before, free_at_start, e);
  }

  py::object path_type = py::module_::import("pathlib").attr("Path");
  py::object results_dir = path_type(state[py::str("results_dir")]);
  py::object target_fns = state.attr("get")("target_fns");

  py::dict result;
  result["status"] = py::str("complete");
  Py_ssize_t n = PyList_GET_SIZE(log_lines.ptr());
  PyObject* tail = PyList_GetSlice(log_lines.ptr(), n > kLogTail ? n - kLogTail : 0, n);
  if (!tail) throw py::error_already_set();
  result["log"] = py::reinterpret_steal<py::object>(tail);
  result["target_fns"] = target_fns;
  result["validation_results"] = collect_json_files(results_dir, py::str("validation_results.json"));
  result["validation_io"] = collect_json_files(results_dir, py::str("validation_io.json"));
  result["generated_tests"] = collect_generated_tests(results_dir);
  // Which entry scripts failed and why, and the items folded out of the log;
  // only when the pipeline left a summary, so that the six keys stay as they were.
  py::object run_summary = read_run_summary(results_dir);
  if (!run_summary.is_none()) result["run_summary"] = run_summary;
  return result;
}

}  // namespace vm::agent
