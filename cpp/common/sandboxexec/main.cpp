// The sandbox helper: exec'd by the runner's forked child in place of a
// program that runs customer code, with that program's environment. A new
// process that holds nothing of the runner's, so it may be dumpable while
// it maps the user's ids in a user namespace of its own; it makes the
// child's read-only view of the file system, applies the Landlock ruleset
// it inherited, drops every privilege and execs the program. What fails is
// reported on the inherited error pipe exactly as the forked child reports
// it (sandbox_child.hpp), so the runner raises the same errors.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/sandbox_child.hpp"

extern char** environ;

using vm::sandbox::StartFailure;

namespace {

[[noreturn]] void fail(int error_fd, int stage, int err, int step) {
  StartFailure f{stage, err, step};
  ssize_t ignored = ::write(error_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(255);
}

}  // namespace

int main(int argc, char** argv) {
  vm::sandbox::HelperRequest r;
  if (!vm::sandbox::parse_helper_arguments(argc, argv, &r)) return 127;
  // Closed by the program's exec: the runner reads the end of the pipe as
  // a start.
  if (::fcntl(r.error_fd, F_SETFD, FD_CLOEXEC) != 0) return 127;
  int step = 0;
  if (int err = vm::sandbox::enter_view(r.plan, &step)) fail(r.error_fd, 4, err, step);
  if (r.ruleset_fd >= 0) {
    if (int err = vm::sandbox::allow_private_places(r.plan, r.ruleset_fd, r.abi))
      fail(r.error_fd, 4, err, vm::sandbox::kStepPrivateRules);
    if (int err = vm::sandbox::restrict_self(r.ruleset_fd)) fail(r.error_fd, 3, err, 0);
  }
  if (int err = vm::sandbox::drop_privileges()) fail(r.error_fd, 5, err, 0);
  vm::sandbox::close_all_but(r.first_closed, r.error_fd, -1);
  if (!r.plan.cwd.empty() && ::chdir(r.plan.cwd.c_str()) != 0) fail(r.error_fd, 1, errno, 0);
  std::vector<char*> args;
  for (auto& a : r.argv) args.push_back(a.data());
  args.push_back(nullptr);
  int first_err = 0;
  for (const auto& c : r.candidates) {
    ::execve(c.c_str(), args.data(), environ);
    if (errno != ENOENT && errno != ENOTDIR && first_err == 0) first_err = errno;
  }
  fail(r.error_fd, 0, first_err ? first_err : errno, 0);
}
