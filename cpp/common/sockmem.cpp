/*
 * Sums the kernel memory queued on a set of sockets, named by inode. begin() starts a new
 * generation, and note() records each inode in an open-addressed table stamped with that
 * generation. noted_kib() then dumps Unix, TCP and UDP sockets over one netlink sock_diag socket,
 * opened on first use, and adds up the queued bytes of the noted ones only. Every table and the
 * receive buffer are static, and the generation stamp lets begin() forget all entries without
 * clearing them. Nothing here locks, so the calls run from one thread in the order begin, note...,
 * noted_kib.
 */
#include "common/sockmem.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace vm::sockmem {

namespace {

// A power of two, so that masking with kSlots - 1 wraps a probe index; once all 16384 slots are
// live, note() drops further inodes.
constexpr int kSlots = 1 << 14;
unsigned long long g_ino[kSlots];
unsigned g_gen[kSlots];
// Starts at 1 so that the zero-initialised stamps in g_gen never match and every slot reads as
// empty.
unsigned g_now = 1;
// Distinct inodes noted in this generation; noted_kib() skips the kernel entirely when it is 0.
int g_noted = 0;
unsigned g_seq = 0;
int g_nl = -1;  // the netlink socket, opened at the first ask
// Aligned so that the nlmsghdr, diag message and rtattr casts into it land on suitable boundaries.
alignas(8) char g_buf[32768];

int slot_of(unsigned long long ino) {
  // Multiplicative hashing spreads nearby inode numbers; linear probing then walks from h, and the
  // mask keeps the low 14 bits.
  unsigned long long h = ino * 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < kSlots; ++i) {
    int at = static_cast<int>((h + static_cast<unsigned long long>(i)) & (kSlots - 1));
    // The first slot that is stale (another generation) or already holds this inode; -1 only when
    // every slot holds a different live inode.
    if (g_gen[at] != g_now || g_ino[at] == ino) return at;
  }
  return -1;
}

bool noted(unsigned long long ino) {
  int at = slot_of(ino);
  // slot_of may return an empty slot, so the stamp and inode are checked again.
  return at >= 0 && g_gen[at] == g_now && g_ino[at] == ino;
}

// The bytes a socket holds, from its SK_MEMINFO values: what it received
// and not yet read, and what it sent and not yet freed (queued here, or in
// a Unix peer's receive queue).
unsigned long long held_bytes(const __u32* mem, size_t n) {
  // n counts __u32 values; an attribute too short to reach the WMEM_QUEUED index adds nothing.
  if (n <= SK_MEMINFO_WMEM_QUEUED) return 0;
  unsigned long long sent = mem[SK_MEMINFO_WMEM_ALLOC];
  // Takes the larger of allocated and queued send bytes rather than their sum, e.g. alloc 4096 and
  // queued 8192 give 8192, to which the receive bytes are added.
  if (mem[SK_MEMINFO_WMEM_QUEUED] > sent) sent = mem[SK_MEMINFO_WMEM_QUEUED];
  return static_cast<unsigned long long>(mem[SK_MEMINFO_RMEM_ALLOC]) + sent;
}

// One dump of the sockets of `family` (and `protocol` for inet); the bytes
// the noted ones hold.
unsigned long long dump(int family, int protocol) {
  struct {
    nlmsghdr nh;
    union {
      unix_diag_req unix_req;
      inet_diag_req_v2 inet_req;
    };
  } req;
  // Zeroing leaves the inet socket-id fields (ports, addresses, interface) at zero.
  std::memset(&req, 0, sizeof req);
  req.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = ++g_seq;
  if (family == AF_UNIX) {
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(unix_diag_req));
    req.unix_req.sdiag_family = AF_UNIX;
    req.unix_req.udiag_states = ~0U;
    req.unix_req.udiag_show = UDIAG_SHOW_MEMINFO;
  } else {
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(inet_diag_req_v2));
    req.inet_req.sdiag_family = static_cast<__u8>(family);
    req.inet_req.sdiag_protocol = static_cast<__u8>(protocol);
    req.inet_req.idiag_states = ~0U;
    // The extension bitmask is indexed from 1, hence the shift by INET_DIAG_SKMEMINFO - 1.
    req.inet_req.idiag_ext = 1U << (INET_DIAG_SKMEMINFO - 1);
  }
  sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  // A failed send counts this family as holding nothing.
  if (::sendto(g_nl, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return 0;
  unsigned long long total = 0;
  while (true) {
    ssize_t got = ::recv(g_nl, g_buf, sizeof g_buf, 0);
    // Retries an interrupted receive; a timeout from SO_RCVTIMEO or any other error ends the dump
    // with what was summed so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return total;
    for (auto* nh = reinterpret_cast<nlmsghdr*>(g_buf); NLMSG_OK(nh, static_cast<size_t>(got));
         nh = NLMSG_NEXT(nh, got)) {
      // NLMSG_ERROR also ends the dump, keeping the partial total.
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) return total;
      if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      unsigned long long ino;
      rtattr* attr;
      int left;
      unsigned short want;
      if (family == AF_UNIX) {
        auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(nh));
        ino = msg->udiag_ino;
        attr = reinterpret_cast<rtattr*>(msg + 1);
        // The attribute bytes left after the fixed-size message header.
        left = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        want = UNIX_DIAG_MEMINFO;
      } else {
        auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(nh));
        ino = msg->idiag_inode;
        attr = reinterpret_cast<rtattr*>(msg + 1);
        left = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        want = INET_DIAG_SKMEMINFO;
      }
      // Sockets not noted in this generation are skipped before their attributes are walked.
      if (!noted(ino)) continue;
      for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
        if (attr->rta_type == want)
          total += held_bytes(static_cast<const __u32*>(RTA_DATA(attr)), RTA_PAYLOAD(attr) / sizeof(__u32));
    }
  }
}

}  // namespace

void begin() {
  // Bumping the generation makes every stamped slot stale at once, without touching the tables.
  ++g_now;
  g_noted = 0;
}

void note(unsigned long long ino) {
  int at = slot_of(ino);
  // A full table or an inode already noted leaves the count unchanged, so g_noted counts distinct
  // inodes.
  if (at < 0 || (g_gen[at] == g_now && g_ino[at] == ino)) return;
  g_gen[at] = g_now;
  g_ino[at] = ino;
  ++g_noted;
}

unsigned long long noted_kib() {
  if (g_noted == 0) return 0;
  if (g_nl < 0) {
    // Opened once and kept for later calls; a failure gives 0 now and is retried on the next call.
    g_nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (g_nl < 0) return 0;
    timeval t = {1, 0};  // never held up by a kernel that does not answer
    ::setsockopt(g_nl, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  // Five dumps in all: Unix once, then TCP and UDP for each of IPv4 and IPv6.
  unsigned long long bytes = dump(AF_UNIX, 0);
  for (int family : {AF_INET, AF_INET6})
    for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) bytes += dump(family, protocol);
  // Rounds down: 1535 bytes give 1 KiB.
  return bytes / 1024;
}

}  // namespace vm::sockmem
