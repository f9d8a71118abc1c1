// Micro-benchmarks of the engine's inner loops and of the console, over
// data drawn as the benchmark sets draw it.
//
//   micro_bench [--benchmark_filter=REGEX] ...
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/crc_32.h"
#include "app/base/vorn.h"
#include "app/filter/areasbbs.h"
#include "app/merge/reader.h"
#include "app/options/options.h"
#include "app/output/digest.h"
#include "app/output/duplicates.h"
#include "app/output/flush.h"
#include "console/vidkit.h"
#include "platform/screen.h"
#include "tools/generate.h"
#include "tools/pktwriter.h"

namespace {

constexpr uint32_t full_index = 3250;  // the index the run allocates

// The engine's buffers as the run sets them up, the master buffer `usable`
// bytes long (plus the room for the last message).
struct engine {
  std::vector<char> master;
  std::vector<msgpointer> index;
  std::vector<char> readbuf = std::vector<char>(0x8000);

  explicit engine(int32_t usable = 0x400000 - 0x10000) {
    screen::attach(
        screen::mode::transcript, 25, [](std::string_view) {}, false);
    vidkit_init();
    master.assign(static_cast<std::size_t>(usable) + maxmsgsize, '\0');
    masterbuf = master.data();
    mastersize = usable;
    // One entry more than the run's index: a packet of exactly full_index
    // messages fills it without the flush that a full index calls for.
    index.assign(full_index + 1, msgpointer{});
    msgptr = index.data();
    MAXPTRS = full_index + 1;
    msgcount = 0;
    areas = nullptr;
    totalareas = 0;
    writefailed = false;
    forget_digests();          // a group of its own: the benchmark may be run more than once
    outfile = std::tmpfile();  // where a flush would write, should one come
  }
  ~engine() {
    areas = nullptr;
    totalareas = 0;
    if (outfile != nullptr) std::fclose(outfile);
    outfile = nullptr;
  }

  // Lists nine in ten of the areas of `packet`, as a sysop's AREAS.BBS would.
  void filter_on(const std::string& packet) {
    std::set<std::string> tags;
    const std::optional<pkt::parsed_packet> parsed = pkt::parse_packet(packet);
    for (const pkt::parsed& m : parsed->messages) {
      if (m.area.empty()) continue;
      std::string tag = m.area;
      for (char& c : tag) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      tags.insert(tag);
    }
    std::vector<std::string> listed;
    int n = 0;
    for (const std::string& tag : tags) {
      if (n++ % 10 != 9) listed.push_back(tag);
    }
    set_area_list(listed);
  }

  // Reads the packet in memory as the group stage hands a source over.
  void read(const std::string& packet) {
    std::FILE* f = fmemopen(const_cast<char*>(packet.data()), packet.size(), "rb");
    std::setvbuf(f, readbuf.data(), _IOFBF, readbuf.size());
    pktheadertype h;
    if (std::fread(&h, sizeof h, 1, f) == 1) getmessages(f);
    std::fclose(f);
  }
};

void reader(benchmark::State& state, bool filtered) {
  const uint32_t messages = static_cast<uint32_t>(state.range(0));
  const std::string packet = gen::sample_packet(7, messages);
  engine e;
  if (filtered) e.filter_on(packet);
  for (auto _ : state) {
    msgcount = 0;
    totalmsgsin = 0;
    forget_digests();  // each time a group of its own, or every message would be a copy
    e.read(packet);
    benchmark::DoNotOptimize(msgcount);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages));
  state.counters["kept"] = msgcount;
}

void BM_Getmessages(benchmark::State& state) { reader(state, false); }
void BM_GetmessagesFiltered(benchmark::State& state) { reader(state, true); }
BENCHMARK(BM_Getmessages)->Arg(60)->Arg(600);
BENCHMARK(BM_GetmessagesFiltered)->Arg(60)->Arg(600);

void BM_SortstuffFullIndex(benchmark::State& state) {
  // 3250 messages take about 6 MB: a buffer that holds them all, so the
  // index is what fills.
  engine e(16 << 20);
  e.read(gen::sample_packet(11, full_index));
  if (msgcount != full_index) {
    state.SkipWithError("the sample did not fill the index");
    return;
  }
  const std::vector<msgpointer> unsorted(msgptr, msgptr + full_index);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(msgptr, unsorted.data(), unsorted.size() * sizeof(msgpointer));
    state.ResumeTiming();
    sortstuff();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * full_index));
}
BENCHMARK(BM_SortstuffFullIndex)->Unit(benchmark::kMicrosecond);

void BM_Digest(benchmark::State& state) {
  std::string bytes;
  for (int64_t i = 0; i < state.range(0); i++) bytes += static_cast<char>('a' + i * 13 % 26);
  for (auto _ : state) benchmark::DoNotOptimize(digest(bytes.data(), bytes.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Digest)->Arg(64)->Arg(1500)->Arg(16384);

// A full index of messages met for the first time, asked about as the
// reader takes them: each digested, looked up since the last flush and in
// the group's table, and remembered. Here the bytes come from memory; the
// reader asks while they are in the cache (BM_Getmessages counts that). The
// group's table starts empty each time, as in the first flush of a group.
void BM_AlreadyTakenFullIndex(benchmark::State& state) {
  engine e(16 << 20);
  const std::string packet = gen::sample_packet(11, full_index);
  keepduplicates = true;  // reading the sample in is not measured
  e.read(packet);
  keepduplicates = false;
  if (msgcount != full_index) {
    state.SkipWithError("the sample did not fill the index");
    return;
  }
  const std::vector<msgpointer> indexed(msgptr, msgptr + full_index);
  for (auto _ : state) {
    state.PauseTiming();
    forget_digests();
    std::memcpy(msgptr, indexed.data(), indexed.size() * sizeof(msgpointer));
    state.ResumeTiming();
    for (msgcount = 0; msgcount < full_index; msgcount++) {
      if (already_taken(msgptr[msgcount])) break;
    }
  }
  forget_digests();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * full_index));
}
BENCHMARK(BM_AlreadyTakenFullIndex)->Unit(benchmark::kMicrosecond);

void BM_CrcStr(benchmark::State& state) {
  const std::string text = state.range(0) <= 13
                               ? std::string("LINUX.GENERAL").substr(0, state.range(0))
                               : std::string(state.range(0), 'X');
  for (auto _ : state) benchmark::DoNotOptimize(crc_str(text.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CrcStr)->Arg(13)->Arg(64)->Arg(1024);

// The console as a run drives it on a terminal: a window below the banner,
// one line per packet read. `refresh` sends the changes after every line
// instead of at the renderer's own pace.
void console_line(benchmark::State& state, bool refresh) {
  uint64_t sent = 0;
  screen::attach(screen::mode::terminal, 25, [&sent](std::string_view b) { sent += b.size(); });
  vidkit_init();
  directvideo = 1;
  clrscr();
  window(1, 10, 80, 25);
  textattr(3);
  unsigned name = 0x0a1b2c3d;
  for (auto _ : state) {
    cprintf("Reading %08x.%s\r\n", name++, "PKT");  // every row differs, as in a run
    if (refresh) screen::finish();
  }
  state.counters["bytes_sent_per_line"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kAvgIterations);
  screen::attach(
      screen::mode::transcript, 25, [](std::string_view) {}, false);
}
void BM_ConsoleLine(benchmark::State& state) { console_line(state, false); }
void BM_ConsoleLineRefreshed(benchmark::State& state) { console_line(state, true); }
BENCHMARK(BM_ConsoleLine);
BENCHMARK(BM_ConsoleLineRefreshed);

}  // namespace

BENCHMARK_MAIN();
