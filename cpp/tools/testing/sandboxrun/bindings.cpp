// tools.testing.sandboxrun: argument checks and conversion only.
#include <pybind11/pybind11.h>

#include "common/module_init.hpp"
#include "common/argcheck.hpp"
#include "common/pyfunc.hpp"
#include "common/pyutil.hpp"
#include "tools/testing/sandboxrun/sandboxrun.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

// Each argument is checked in the order of the parameters before anything runs. The values then
// travel in a CollectRequest to sandboxrun::run_collect, whose (timed_out, returncode or None,
// stripped standard error) tuple is returned as it is.
py::tuple run_collect_subprocess(py::object script, py::object target_functions, py::object repo_root,
                                 py::object output_file, py::object pytest_test_ids, py::object timeout_s,
                                 py::object env) {
  argcheck::str(script, "script");
  argcheck::list_or_none(target_functions, "target_functions");
  argcheck::str(repo_root, "repo_root");
  argcheck::str(output_file, "output_file");
  argcheck::list_or_none(pytest_test_ids, "pytest_test_ids");
  // The float goes on as a double. run_collect treats a negative time-out as zero and one that is
  // not finite as none, so timeout_s=-1 behaves as 0 and timeout_s=inf never expires.
  double timeout = argcheck::to_float(timeout_s, "timeout_s").cast<double>();
  argcheck::dict_or_none(env, "env");
  // reinterpret_borrow only retypes the three handles that went through argcheck::str.
  // target_functions, pytest_test_ids and env stay plain objects because None is accepted for
  // them. run_collect builds the default environment with build_restricted_env when env is None.
  sandboxrun::CollectRequest req{py::reinterpret_borrow<py::str>(script), target_functions,
                                 py::reinterpret_borrow<py::str>(repo_root), py::reinterpret_borrow<py::str>(output_file),
                                 pytest_test_ids, timeout, env};
  return sandboxrun::run_collect(req);
}

}  // namespace

// Of the five functions, the three _take_ ones read thread-local results that run_collect set, and
// each resets what it read. They must be called on the thread that ran run_collect_subprocess,
// after that call, and a second call gives 0 or None.
VELMORA_MODULE(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Sandboxed collection runs: the call recorder on one entry script in a child interpreter with an "
      "allow-listed environment and a hard time-out.";
  pyfunc::define(m, {"build_restricted_env", "", {{"return", "dict[str, str]"}},
                     "The default environment of a collection child: the allow-listed variables of this "
                     "process, fixed interpreter settings, and PYTHONPATH from the module search path."},
                 py::cpp_function(&sandboxrun::build_restricted_env));
  pyfunc::define(m, {"run_collect_subprocess",
                     "script, *, target_functions, repo_root, output_file, pytest_test_ids, timeout_s, env=None",
                     {{"script", "str"}, {"target_functions", "list[str] | None"}, {"repo_root", "str"},
                      {"output_file", "str"}, {"pytest_test_ids", "list[str] | None"}, {"timeout_s", "float"},
                      {"env", "dict[str, str] | None"}, {"return", "tuple[bool, int | None, str]"}},
                     "Runs collect_function_io on one script in a child interpreter with a hard time-out and "
                     "returns (timed_out, returncode, stderr_text)."},
                 py::cpp_function(&run_collect_subprocess));
  pyfunc::define(m, {"_take_stderr_dropped", "", {{"return", "int"}},
                     "The bytes of the child's standard error before the text the calling thread's last "
                     "run_collect_subprocess returned (its kept tail is the last 1 MiB), then 0 until the "
                     "next call."},
                 py::cpp_function([]() { return sandboxrun::take_stderr_dropped(); }));
  pyfunc::define(m, {"_take_shown", "",
                     {{"return", "tuple[int, bytes, int, int, bytes, int, int, bytes | None, bytes | None] | None"}},
                     "What the child of the calling thread's last run_collect_subprocess showed: (returncode, "
                     "stdout's kept tail from its first line that begins there, the bytes before it, a digest "
                     "of all of it, the same of stderr, then of each stream the digests of the lines before "
                     "its tail, 8 bytes each in the machine's order, or None past the count kept), then None "
                     "until the next call; None when it timed out or was stopped at a limit."},
                 py::cpp_function([]() -> py::object {
                   // take_shown moves the stored record out and resets it. It is already empty
                   // when the child timed out or was stopped at its memory bound or at another
                   // limit.
                   auto s = sandboxrun::take_shown();
                   if (!s) return py::none();
                   // Per-line digests go out as raw bytes, 8 per line in the host's byte order, so
                   // three known lines give 24 bytes. When a stream had more lines than were kept,
                   // its flag is false and None replaces the bytes.
                   auto packed = [](const std::vector<uint64_t>& v, bool known) -> py::object {
                     if (!known) return py::none();
                     return py::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(uint64_t));
                   };
                   // The tuple order must match the return annotation above. Each dropped count
                   // includes the partial line cut off before the first whole line of its tail.
                   return py::make_tuple(s->returncode, py::bytes(s->out), s->out_dropped, s->out_digest,
                                         py::bytes(s->err), s->err_dropped, s->err_digest,
                                         packed(s->out_lines, s->out_lines_known),
                                         packed(s->err_lines, s->err_lines_known));
                 }));
  pyfunc::define(m, {"_take_memory_stop", "", {{"return", "int"}},
                     "The memory bound in MB at which the child of the calling thread's last "
                     "run_collect_subprocess was stopped, then 0 until the next call; 0 when it was not."},
                 py::cpp_function([]() { return sandboxrun::take_memory_stop(); }));
}
