// The memory a child's sockets hold queued, for its keeper where no cgroup
// counts it: what each socket has sent that no one has read yet (its send
// side's queued bytes, as the kernel accounts them, which a Unix socket's
// peer holds in its receive queue) and what it has received that its own
// process has not read. The keeper notes the sockets its tree's processes
// hold open (by inode, from /proc/<pid>/fd) and asks the kernel (sock_diag
// over netlink: Unix, TCP and UDP, IPv4 and IPv6) what each holds.
//
// Not seen: a socket held by no process (passed over another socket and
// closed, in flight), and the sockets of a network namespace the child made
// for itself. Async-signal-safe and allocation-free (the keeper is a fork
// of a multi-threaded process): static tables, one netlink socket.
#pragma once

namespace vm::sockmem {

// Starts a look: forgets the sockets noted so far.
void begin();

// Notes the socket with inode `ino` as held by a process of the tree.
void note(unsigned long long ino);

// KiB that the sockets noted since begin() hold queued; 0 where none was
// noted or the kernel cannot be asked.
unsigned long long noted_kib();

}  // namespace vm::sockmem
