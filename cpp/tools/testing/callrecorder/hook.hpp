// The profiling hook: a C-level profile function that watches every Python
// call and return on the recording thread and records the target calls.
// From 3.12 on the same events come through the interpreter's monitoring
// API instead (frame_access::Monitor), for the threads that show the hook
// as their profile object; code that concerns no target then costs nothing.
//
// Everything that depends only on the code object (its file resolved and
// tested against the root, its module part, whether it can ever carry a
// target name) is computed once per code object and recording run and kept
// in the code object's own extra slot, so that a frame which cannot be a
// target is turned away without touching its locals.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture.hpp"
#include "document.hpp"
#include "frame_access.hpp"

namespace vm::callrecorder::hook {

namespace py = pybind11;

struct CodeInfo;

struct RunSettings {
  std::string root;                           // resolved repository root (file-system bytes)
  bool record_all = false;                    // no target set: every function under the root
  std::unordered_set<std::string> targets;    // UTF-8 names
  long long max_cases = 50;
};

// One recording run. The recorder lives inside its hook object, the
// object the interpreter holds as the profile function: a thread that has
// the hook installed (a program may hand sys.getprofile() to its own
// threads) keeps the recorder alive for as long as it can still enter it,
// and every event holds a reference for its duration.
class Recorder {
 public:
  // A new hook object owning a new recorder.
  static py::object create(RunSettings settings);
  // The recorder inside a hook object made by create().
  static Recorder& of(py::handle hook);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Installs the hook for the calling thread, keeping the profile function
  // in force (C-level or not) to put back in finish(). From 3.12 on the
  // events come through the monitoring API and the hook is only shown as
  // the thread's profile object; otherwise it is the profile function.
  void install();
  // Whether this run's events come through the monitoring API.
  bool monitored() const { return monitored_; }
  // Ends the recording: the calling thread gets its former profile function
  // back, every other thread loses this hook, and no event is recorded
  // from here on (one already under way finishes on a live recorder).
  void finish();

  document::IoResults& results() { return results_; }

  // Whether the frame runs code known, in this run, never to be a target.
  bool passes_over(PyFrameObject* frame) const;
  // One profile event; 0, or -1 with the interpreter's error set.
  // `raised`: the exception that leaves the frame, where the event source
  // hands it over (the monitoring API).
  int on_event(PyFrameObject* frame, int what, PyObject* arg, PyObject* raised = nullptr);
  // Whether a call left by an exception waits, on some thread, for the
  // exception to show itself.
  bool waits() const { return !waits_.empty(); }
  // Any other event of the thread: a call that waits for its exception
  // gets none (the exception was dropped on the way), but for the event
  // of a built-in function the exception passes through.
  void on_other_event(int what);
  // An event of the exception sight (the thread's trace function, set
  // while a call waits): the exception arriving in the caller's frame
  // after a recorded call was left by it, or anything else.
  void on_sight(PyFrameObject* frame, int what, PyObject* arg);
  // Whether code running `co` can concern this run (monitoring API).
  frame_access::Interest interest(PyCodeObject* co);

 private:
  CodeInfo* info_for(PyCodeObject* co);
  void refresh(CodeInfo& ci, PyCodeObject* co);
  // Whether the code's calls can be targets in this run, and its name
  // where that never depends on the frame.
  void settle(CodeInfo& ci);
  // Builds the frame's runtime name in name_buf_ and tells whether it is
  // a target.
  bool name_frame(PyFrameObject* frame, CodeInfo& ci, frame_access::Locals& locals);
  void module_shape_name(PyFrameObject* frame, const CodeInfo& ci);
  bool is_target(const std::string& name) const;
  void on_call(PyFrameObject* frame, PyObject* arg, CodeInfo& ci, frame_access::Locals& locals, py::object name,
               long long& counter);
  void on_return(PyFrameObject* frame, PyCodeObject* co, PyObject* arg, PyObject* raised);
  // The exception sight of a thread (see hook.cpp) goes once no call waits
  // there.
  void stop_sight_if_idle(PyThreadState* ts);
  void capture_inputs(PyFrameObject* frame, CodeInfo& ci, frame_access::Locals& locals,
                      document::PendingCall& call);

  explicit Recorder(RunSettings settings);
  void uninstall();

  RunSettings settings_;
  uint64_t run_id_;
  std::vector<std::string> target_list_;
  capture::StateCapture capture_;
  document::IoResults results_;
  std::unordered_map<std::string, long long> counters_;
  std::unordered_map<PyFrameObject*, document::PendingCall> frame_calls_;
  // Calls left by an exception that the profile function is not handed:
  // each waits for the exception's arrival in its caller's frame.
  struct Wait {
    PyThreadState* ts;
    PyFrameObject* frame;  // not owned: compared, never read
    document::PendingCall call;
  };
  std::vector<Wait> waits_;
  std::string name_buf_;
  char cwd_buf_[4096];

  // The hook object handed to the interpreter (sys.getprofile() shows it);
  // it owns this recorder, so the pointer is not a reference of its own.
  PyObject* hook_obj_ = nullptr;
  bool installed_ = false;
  Py_tracefunc prev_func_ = nullptr;
  PyObject* prev_obj_ = nullptr;
  std::unique_ptr<frame_access::Monitor> monitor_;
  bool monitored_ = false;
};

// Forces the profile function on interpreters that have the monitoring
// API (for the recorder's own tests), or lifts that; the mechanism the
// next run will try: "monitoring" or "profile".
const char* choose_mechanism(const char* force);

// Names every function by looking for it in the module's classes, as on
// 3.10, also where the code object keeps its qualified name (force 1), or
// lifts that (force 0); -1 only asks. For the recorder's own tests.
bool walk_classes(int force);

// The module's _MISSING: a bare object that marks "not a global".
PyObject* missing_sentinel();

// Registers the hook's object type on the module (once per process).
void register_type(py::module_& m);

}  // namespace vm::callrecorder::hook
