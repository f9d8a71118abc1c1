// pktmake: makes and inspects FidoNet packets for tests, the demo and benchmarks.
//
//   pktmake demo DIR     fill DIR with a sample inbound (packets in several
//                        groups and an AREAS.BBS)
//   pktmake list FILE... show each packet's header and messages
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/pktwriter.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: pktmake demo DIR\n"
               "       pktmake list FILE...\n");
  return 2;
}

int list(int count, char** files) {
  int status = 0;
  for (int i = 0; i < count; i++) {
    const auto p = pkt::read_packet(files[i]);
    if (!p) {
      std::fprintf(stderr, "%s: not a well-formed packet\n", files[i]);
      status = 1;
      continue;
    }
    const pktheadertype& h = p->header;
    std::printf("%s: %u:%u/%u.%u -> %u:%u/%u.%u, %zu messages%s\n", files[i], h.origzone,
                h.orignet, h.orignode, h.origpoint2, h.destzone, h.destnet, h.destnode,
                h.destpoint2, p->messages.size(), p->terminated ? "" : " (no terminator)");
    for (const pkt::parsed& m : p->messages) {
      std::printf("  %-20s %-30s %s\n", m.area.empty() ? "(netmail)" : m.area.c_str(),
                  m.subject.c_str(), m.date.c_str());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "demo") == 0) {
    if (!pkt::make_demo(argv[2])) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "list") == 0) return list(argc - 2, argv + 2);
  return usage();
}
