// pktmake: makes and inspects FidoNet packets for tests, the demo and benchmarks.
//
//   pktmake demo DIR     fill DIR with a sample inbound (packets in several
//                        groups and an AREAS.BBS)
//   pktmake list FILE... show each packet's header and messages
//   pktmake generate DIR --size small|medium|large --seed N [--damage] [--copies]
//                        fill DIR (made when missing) with a realistic
//                        inbound for benchmarks, the same for the same seed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/generate.h"
#include "tools/pktwriter.h"

namespace {

// Returns the exit status, so callers can write "return usage()". 2 marks bad arguments, while 1
// is kept for work that failed.
int usage() {
  std::fprintf(
      stderr,
      "usage: pktmake demo DIR\n"
      "       pktmake list FILE...\n"
      "       pktmake generate DIR --size small|medium|large --seed N [--damage] [--copies]\n");
  return 2;
}

// args[0] is the directory and options start at index 1. main calls this only with argc of 3 or
// more, so args[0] exists.
int generate(int count, char** args) {
  gen::options opts;
  for (int i = 1; i < count; i++) {
    const std::string arg = args[i];
    // A value option in last place fails the i + 1 < count test and falls through to the final
    // else. With "out --seed", count is 2 and i is 1, so usage is shown instead of reading past
    // the list.
    if (arg == "--size" && i + 1 < count) {
      if (!gen::parse_setsize(args[++i], opts.size)) return usage();
    } else if (arg == "--seed" && i + 1 < count) {
      char* end = nullptr;
      opts.seed = std::strtoull(args[++i], &end, 10);
      // end == args[i] means no number was read, and a nonzero *end means text was left over:
      // "12x" stops at the x and is refused.
      if (end == args[i] || *end != '\0') return usage();
    } else if (arg == "--damage") {
      opts.damage = true;
    } else if (arg == "--copies") {
      opts.copies = true;
    } else {
      return usage();
    }
  }
  // An existing directory is no error here, though the call then returns false, so ec is tested
  // and not the result. gen::generate needs the directory in place.
  std::error_code ec;
  std::filesystem::create_directories(args[0], ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", args[0], ec.message().c_str());
    return 1;
  }
  gen::report r;
  std::string error;
  if (!gen::generate(args[0], opts, r, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf(
      "%s set, seed %llu%s: %u packets, %u messages (%u netmail), %.1f MB, %u groups, "
      "%u areas (%u listed), messages per packet median %u, largest %u",
      gen::setsize_name(opts.size), static_cast<unsigned long long>(opts.seed),
      opts.damage ? ", damaged" : "", r.packets, r.messages, r.netmail,
      static_cast<double>(r.bytes) / 1e6, r.groups, r.areas, r.listed, r.median_count,
      r.largest_count);
  if (opts.damage) std::printf(", %u with junk, %u cut", r.junk_packets, r.cut_packets);
  if (opts.copies) std::printf(", %u packets again (%u messages)", r.copy_packets, r.copied);
  std::printf("\n");
  return 0;
}

// A file that can't be parsed doesn't stop the run: the rest are still shown, and status stays 1
// to the end.
int list(int count, char** files) {
  int status = 0;
  for (int i = 0; i < count; i++) {
    const auto p = pkt::read_packet(files[i]);
    if (!p) {
      std::fprintf(stderr, "%s: not a well-formed packet\n", files[i]);
      status = 1;
      continue;
    }
    // Refers into p, so it is valid only within this pass of the loop. A missing terminator is
    // noted in the line but leaves status alone.
    const pktheadertype& h = p->header;
    std::printf("%s: %u:%u/%u.%u -> %u:%u/%u.%u, %zu messages%s\n", files[i], h.origzone, h.orignet,
                h.orignode, h.origpoint2, h.destzone, h.destnet, h.destnode, h.destpoint2,
                p->messages.size(), p->terminated ? "" : " (no terminator)");
    for (const pkt::parsed& m : p->messages) {
      std::printf("  %-20s %-30s %s\n", m.area.empty() ? "(netmail)" : m.area.c_str(),
                  m.subject.c_str(), m.date.c_str());
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // demo takes exactly one directory, which must already exist, because make_demo doesn't create
  // it. The other commands get the arguments with program name and command removed.
  if (argc == 3 && std::strcmp(argv[1], "demo") == 0) {
    if (!pkt::make_demo(argv[2])) {
      std::perror(argv[2]);
      return 1;
    }
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "list") == 0) return list(argc - 2, argv + 2);
  if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) return generate(argc - 2, argv + 2);
  return usage();
}
