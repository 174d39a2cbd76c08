/*
 * Computes the functools.cached_property values that an object's instance dictionary lacks, and
 * records the object's state as it would stand with them filled. The work runs in a forked copy of
 * the process that sends JSON back over a pipe. `variants` finds the missing properties with
 * `unfilled`, groups them into ways of filling, and hands each way to `computed`. `computed`
 * forks, runs `in_copy` in the child, and reads the answer with a time limit and a size cap before
 * it kills and reaps the child. `take_setting` must run first: until then `g_on` is false and
 * `variants` gives None. The fork budget `g_forks_left` is shared by every call in the process.
 */
#include "cachefill.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "capture.hpp"
#include "common/text.hpp"
#include "statedigest.hpp"

namespace vm::callrecorder::cachefill {

namespace {

bool g_on = false;
// Forks one run may make: past them a value is recorded as not computed
// (which accepts nothing).
int g_forks_left = 256;
// What a forked copy may send back, and how long it may take.
constexpr size_t kAnswerCap = size_t{8} << 20;
// The limit covers one copy's whole answer and is measured from the start of reading, not per
// read.
constexpr int kWaitMs = 30000;
// Properties computed one by one; past them, only all together.
constexpr size_t kEachAlone = 8;

// One missing property: its attribute name and the function that computes it, both taken from the
// cached_property's own dictionary.
struct Unfilled {
  py::object attr, func;
};

// The cached properties of obj's class (the first definition of each name
// along its method resolution order) that `dict` does not hold. Read from
// the classes' own dictionaries: no lookup runs program code.
std::vector<Unfilled> unfilled(PyObject* obj, PyObject* dict) {
  std::vector<Unfilled> out;
  py::object cp = py::module_::import("functools").attr("cached_property");
  PyObject* mro = Py_TYPE(obj)->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return out;
  // A name met earlier along the method resolution order hides later ones, even when the earlier
  // entry is no cached_property. For example, a plain method `x` in a subclass hides a
  // cached_property `x` in its base.
  std::set<std::string> seen;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* cls = PyTuple_GET_ITEM(mro, i);
    if (!PyType_Check(cls)) continue;
    PyObject* d = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
    if (!d || !PyDict_Check(d)) continue;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !seen.insert(text::to_utf8(py::reinterpret_borrow<py::object>(k))).second)
        continue;
      // An exact type comparison, so subclasses of cached_property are not counted and no program
      // code runs.
      if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(cp.ptr())) continue;
      // Its own attributes, set by functools: no program code.
      PyObject* vd = PyObject_GenericGetDict(v, nullptr);
      if (!vd) {
        PyErr_Clear();
        continue;
      }
      py::object hold = py::reinterpret_steal<py::object>(vd);
      PyObject* attr = PyDict_GetItemString(vd, "attrname");
      PyObject* func = PyDict_GetItemString(vd, "func");
      // A cached_property made outside a class body keeps a None attrname and is skipped here.
      if (!attr || !func || !PyUnicode_CheckExact(attr)) continue;
      int has = PyDict_Contains(dict, attr);
      if (has < 0) throw py::error_already_set();
      if (!has)
        out.push_back({py::reinterpret_borrow<py::object>(attr), py::reinterpret_borrow<py::object>(func)});
    }
  }
  return out;
}

py::dict not_computed(const std::string& why) {
  py::dict e;
  e["raised"] = text::to_py(why);
  return e;
}

// The forked copy: fills the chosen properties, records the object and
// writes the answer (JSON) to `fd`; never returns.
[[noreturn]] void in_copy(int fd, PyObject* obj, PyObject* dict, const std::vector<const Unfilled*>& chosen,
                          const std::function<py::object(PyObject*)>& record) {
  PyOS_AfterFork_Child();
  // The copy is killed if the recording process dies, so no copy outlives it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Nothing the copy prints reaches the run's output.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Without this, the recorder's own hooks would see the calls the filling makes inside the copy.
  PyEval_SetProfile(nullptr, nullptr);
  PyEval_SetTrace(nullptr, nullptr);
  std::string out;
  try {
    py::dict answer;
    try {
      // Computed first, then filled: a computation that changes the object
      // itself (beside the value it fills) would make the filled object
      // stand for one the rewrite never left.
      statedigest::Digest before = statedigest::of(obj);
      std::vector<py::object> values;
      // Every value is computed before any is stored, and each function is called directly rather
      // than through the property, so the values are stored only by the loop below.
      for (const Unfilled* u : chosen) values.push_back(u->func(py::handle(obj)));
      statedigest::Digest after = statedigest::of(obj);
      if (before.cut || after.cut || !(before == after)) {
        answer = not_computed("its computation changed the object");
      } else {
        for (size_t i = 0; i < chosen.size(); ++i)
          if (PyDict_SetItem(dict, chosen[i]->attr.ptr(), values[i].ptr()) < 0) throw py::error_already_set();
        answer["state"] = record(obj);
      }
    } catch (py::error_already_set& e) {
      // An error outside the Exception family, such as SystemExit, ends the copy with status 3,
      // and the parent then reports that the computation did not end.
      if (!e.matches(PyExc_Exception)) ::_exit(3);
      std::string what = capture::type_name_text(e.value().ptr()).cast<std::string>();
      // The message takes the form "it raised ValueError: " followed by the exception's repr, cut
      // to 200 characters.
      answer = not_computed("it raised " + what + ": " + text::to_utf8(capture::safe_repr(e.value().ptr(), 200)));
    }
    // Any failure here, such as a recorded state json.dumps cannot encode, ends the copy with
    // status 2.
    out = py::module_::import("json").attr("dumps")(answer).cast<std::string>();
  } catch (...) {
    ::_exit(2);
  }
  // Partial writes are resumed and EINTR is retried; any other failure exits with status 4, so the
  // parent discards the answer.
  size_t done = 0;
  while (done < out.size()) {
    ssize_t w = ::write(fd, out.data() + done, out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(4);
    done += static_cast<size_t>(w);
  }
  ::_exit(0);
}

py::object computed(PyObject* obj, PyObject* dict, const std::vector<const Unfilled*>& chosen,
                    const std::function<py::object(PyObject*)>& record) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return not_computed("no pipe for a copy of the process");
  // PyOS_BeforeFork and the two AfterFork calls bracket the fork as the C API requires, in both
  // parent and child.
  PyOS_BeforeFork();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    in_copy(fds[1], obj, dict, chosen, record);
  }
  PyOS_AfterFork_Parent();
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return not_computed("no copy of the process could be made");
  }
  std::string got;
  bool whole = false;
  {
    // The interpreter lock is released while waiting, so the block below must not touch Python
    // objects.
    py::gil_scoped_release unlocked;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    char buf[65536];
    for (;;) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // Elapsed milliseconds: after 1.5 s, for example, the poll below waits at most 28500 ms.
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= kWaitMs) break;
      struct pollfd p{fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(kWaitMs - spent));
      if (r < 0 && errno == EINTR) continue;
      // A timeout (0) or a poll error ends the wait with `whole` still false.
      if (r <= 0) break;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // End of file means the copy has closed its end, which happens only as it exits, so the
      // answer is complete.
      if (n == 0) {
        whole = true;
        break;
      }
      // An answer over 8 MiB is dropped: reading stops and `whole` stays false.
      if (got.size() + static_cast<size_t>(n) > kAnswerCap) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The answer is kept only when the copy exited normally with status 0; death by a signal or
    // any other status discards it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) whole = false;
  }
  if (!whole || got.empty()) return not_computed("its computation did not end here");
  try {
    return py::module_::import("json").attr("loads")(py::bytes(got));
  } catch (py::error_already_set& e) {
    // Only Exception-family decoding errors become "not computed"; anything else propagates.
    if (!e.matches(PyExc_Exception)) throw;
    return not_computed("its computation did not end here");
  }
}

}  // namespace

void take_setting() {
  py::object v = py::module_::import("os").attr("environ").attr("pop")(kVariable, py::none());
  // Only the exact text "1" turns the setting on; "true" or "yes" leaves it off.
  g_on = !v.is_none() && py::str(v).cast<std::string>() == "1";
}

bool on() { return g_on; }

py::object variants(PyObject* obj, const std::function<py::object(PyObject*)>& record) {
  if (!g_on) return py::none();
  py::object dict;
  // Class objects, and objects without a dict-typed instance dictionary, give None.
  if (PyType_Check(obj) || !capture::has_instance_dict(obj, &dict) || !PyDict_Check(dict.ptr())) return py::none();
  std::vector<Unfilled> u = unfilled(obj, dict.ptr());
  if (u.empty()) return py::none();
  std::vector<std::vector<const Unfilled*>> ways;
  // With at most 8 properties, each gets a way of its own, and with two or more, one more way
  // fills all of them. For example, 3 properties give 4 ways, 1 gives 1 way, and 10 give only the
  // single all-together way.
  if (u.size() <= kEachAlone)
    for (const auto& one : u) ways.push_back({&one});
  if (u.size() > 1) {
    ways.emplace_back();
    for (const auto& one : u) ways.back().push_back(&one);
  }
  py::list out;
  for (const auto& way : ways) {
    py::list names;
    for (const Unfilled* one : way) names.append(one->attr);
    py::object e;
    // Every way uses one fork from the budget, whether or not its computation succeeds.
    if (g_forks_left <= 0) {
      e = not_computed("the recorder computed as many such values as it may in one run");
    } else {
      --g_forks_left;
      e = computed(obj, dict.ptr(), way, record);
      // Any decoded answer that is not a dict is replaced, so the subscript assignment below
      // always works on a dict.
      if (!PyDict_Check(e.ptr())) e = not_computed("its computation did not end here");
    }
    // The names are added in the parent, so they appear even on "raised" entries.
    e["names"] = names;
    out.append(e);
  }
  return out;
}

}  // namespace vm::callrecorder::cachefill
