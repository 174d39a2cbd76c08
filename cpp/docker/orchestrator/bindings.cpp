// orchestrator: the module's initialisation, argument checks and
// conversion; the work is in driver, collect and steps.
//
// The job executor loads this file by path, and each load must run the
// load-time set-up again on a module object of its own (nothing may be
// shared with an earlier load, and nothing enters sys.modules). A
// single-phase init, which the usual pybind11 macro produces, hands back
// the first module object on a second load of the same file; so the init
// here is multi-phase without the module cache (VELMORA_MODULE_PER_LOAD):
// PyInit_ only returns the definition, and the exec slot fills each new
// module object.
#include <pybind11/pybind11.h>

#include <Python.h>

#include <string>

#include "common/module_init.hpp"
#include "common/pyfunc.hpp"
#include "common/typedargs.hpp"
#include "tools/LLM/llmcommon/settings.hpp"
#include "docker/orchestrator/orchestrator.hpp"

namespace py = pybind11;
using namespace vm;

namespace {

py::none install_packages(py::module_ m, py::handle packages) {
  typedargs::list(packages, "packages");
  orchestrator::install_packages(m, packages);
  return py::none();
}

py::none run_orchestrator(py::module_ m, py::args a) {
  auto at = [&](size_t i) { return py::reinterpret_borrow<py::object>(a[i]); };
  orchestrator::Args args;
  // Checked in parameter order: the first refused argument is the one named.
  typedargs::list(a[0], "steps");
  args.steps = at(0);
  typedargs::list(a[1], "execute_clients");
  args.execute_clients = at(1);
  typedargs::str(a[2], "model");
  args.model = at(2);
  args.repo_dir = at(3);
  args.metadata_dir = at(4);
  args.out_dir = at(5);
  typedargs::list_or_none(a[6], "target_functions");
  args.target_functions = at(6);
  args.timeout_multiplier = typedargs::to_float(a[7]);
  args.max_retries = typedargs::to_int(a[8], "max_retries");
  args.collect_timeout_s = typedargs::to_float(a[9]);
  typedargs::str(a[10], "objective");
  args.objective = at(10);
  typedargs::dict_or_none(a[11], "pytest_test_ids");
  args.pytest_test_ids = at(11);
  typedargs::list_or_none(a[12], "packages");
  args.packages = at(12);
  typedargs::str_or_none(a[13], "llm_provider");
  args.llm_provider = at(13);
  typedargs::str_or_none(a[14], "llm_api_key");
  args.llm_api_key = at(14);
  typedargs::str_or_none(a[15], "proxyrelay_backend_url");
  args.proxyrelay_backend_url = at(15);
  args.proxyrelay_runner_id = typedargs::to_int_or_none(a[16], "proxyrelay_runner_id");
  typedargs::str_or_none(a[17], "proxyrelay_token");
  args.proxyrelay_token = at(17);
  args.unit_tests_enabled = typedargs::to_bool(a[18]);
  args.unit_tests_lenient_original_failures = typedargs::to_bool(a[19]);
  typedargs::str_or_none(a[20], "custom_test_script");
  args.custom_test_script = at(20);
  orchestrator::run_orchestrator(m, args);
  return py::none();
}

const std::string kRunParams =
    "steps, execute_clients, " + llm::model_param(llm::kPerFunctionModel) +
    ", repo_dir='/app/repo', metadata_dir='/app/repo_metadata', "
    "out_dir='/tmp/out', target_functions=None, timeout_multiplier=5.0, max_retries=2, collect_timeout_s={}, "
    "objective='loc', pytest_test_ids=None, packages=None, llm_provider=None, llm_api_key=None, "
    "proxyrelay_backend_url=None, proxyrelay_runner_id=None, proxyrelay_token=None, unit_tests_enabled=False, "
    "unit_tests_lenient_original_failures=False, custom_test_script=None";

void define_functions(py::module_ m) {
  pyfunc::define(m,
                 {"_install_packages", "packages",
                  {{"packages", "list[str]"}, {"return", "None"}},
                  "Installs the pip requirement strings through the module's language adapter."},
                 py::cpp_function([m](py::handle packages) { return install_packages(m, packages); }));

  // The time-out's default is the module constant as it stands now.
  std::string params = kRunParams;
  std::string timeout = py::repr(m.attr("_COLLECT_TIMEOUT_S"));
  params.replace(params.find("{}"), 2, timeout);
  pyfunc::define(
      m,
      {"run_orchestrator", params,
       {{"steps", "list[str]"}, {"execute_clients", "list[str]"}, {"model", "str"}, {"repo_dir", "str | Path"},
        {"metadata_dir", "str | Path"}, {"out_dir", "str | Path"}, {"target_functions", "list[str] | None"},
        {"timeout_multiplier", "float"}, {"max_retries", "int"}, {"collect_timeout_s", "float"},
        {"objective", "str"}, {"pytest_test_ids", "dict | None"}, {"packages", "list[str] | None"},
        {"llm_provider", "str | None"}, {"llm_api_key", "str | None"}, {"proxyrelay_backend_url", "str | None"},
        {"proxyrelay_runner_id", "int | None"}, {"proxyrelay_token", "str | None"}, {"unit_tests_enabled", "bool"},
        {"unit_tests_lenient_original_failures", "bool"}, {"custom_test_script", "str | None"},
        {"return", "None"}},
       "Installs the packages, then runs the steps (collect, casesmith, refactor, validate) in the\n"
       "order given, all inside out_dir. Returns None; every error ends the run."},
      // The function holds its module (as a Python function holds its
      // globals): the executor keeps only the function.
      py::cpp_function([m](py::args a) { return run_orchestrator(m, a); }));
}

}  // namespace

VELMORA_MODULE_PER_LOAD(VELMORA_MODULE_NAME, m) {
  m.doc() =
      "Step orchestration: package installation, then the collect, casesmith, refactor and validate\n"
      "steps of one group of work, in the order given, inside one output folder.";
  orchestrator::setup_module(m);
  define_functions(m);
}
