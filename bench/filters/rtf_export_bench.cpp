// The King James text (31,102 verses under 1,189 chapter headings, from
// Debian's bible-kjv) as one TF script, exported through the Script From
// filter into RTFX, into the WordPerfect 6/7 writer ("Wp7") and into the
// WordPerfect 5.x writer ("wp5"), beside the ceiling: the same script read
// line by line and its text written as plain RTF with a few fprintf calls.
// All read the same file, write a file and sync it; they alternate within
// each iteration. The figures are MB of text per second, each writer's share
// of the ceiling, and each WordPerfect writer's speed against the RTF one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "filters/api/ibxflt.h"
#include "platform/sys/process.h"

namespace kelto::flt {
namespace {

struct Fixture {
  std::string dir;       // the benchmark's own folder
  std::string script;    // the TF script
  size_t text_bytes = 0; // bytes of verse and heading text
  int verses = 0, chapters = 0;
};

// "Ge1:1 In the beginning ..." lines from the bible program.
Fixture& Setup() {
  static Fixture f = [] {
    Fixture x;
    char pattern[] = "/tmp/bench_rtf-XXXXXX";
    x.dir = mkdtemp(pattern);
    setenv("KELTO_REGISTRY_DIR", x.dir.c_str(), 1);
    static std::string folder = x.dir;  // removed with what it holds at exit
    std::atexit([] { std::filesystem::remove_all(folder); });
    sys::ProcessOptions options;
    options.pipe_stdout = true;
    const std::string args[] = {"bible", "-f", "Gen1:1-Rev22:21"};
    auto bible = sys::Process::Start(args, options);
    if (!bible) {
      std::fprintf(stderr, "bible (Debian's bible-kjv) did not start\n");
      std::exit(1);
    }
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(bible->stdout_fd(), buffer, sizeof buffer)) > 0) text.append(buffer, n);
    bible->Wait(0xFFFFFFFFu);
    x.script = x.dir + "/kjv.tfs";
    std::FILE* out = std::fopen(x.script.c_str(), "wb");
    // The chapters' level, as an export defines its levels before the records.
    std::fprintf(out, "TF_DEFINE_LEVEL_STYLE \"Chapter\" {style char={char bold=1} para={para}}\n");
    std::string chapter;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      const size_t colon = line.find(':'), blank = line.find(' ');
      if (colon == std::string::npos || blank == std::string::npos) continue;
      const std::string here = line.substr(0, colon);
      if (here != chapter) {
        chapter = here;
        ++x.chapters;
        std::fprintf(out, "TF_RECORD_NEW \"Chapter\"\nTF_TEXT \"%s\"\nTF_END_PARA\n", here.c_str());
        x.text_bytes += here.size();
      }
      std::string verse = line.substr(blank + 1);
      std::string quoted;
      for (char c : verse) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      std::fprintf(out, "TF_TEXT \"%s\"\nTF_END_PARA\n", quoted.c_str());
      x.text_bytes += verse.size();
      ++x.verses;
    }
    std::fclose(out);
    TOOLSESSION* s = nullptr;
    IbxFlt_BeginToolSession(nullptr, nullptr, 0, &s);
    const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    IbxFlt_AutoRegisterToolsA(s, 0, (bin + "/FltScript4.so").c_str());
    IbxFlt_AutoRegisterToolsA(s, 0, (bin + "/RtfFilt.so").c_str());
    IbxFlt_AutoRegisterToolsA(s, 0, (bin + "/Wp6Filt.so").c_str());
    IbxFlt_AutoRegisterToolsA(s, 0, (bin + "/Wp5Filt.so").c_str());
    IbxFlt_EndToolSession(s);
    return x;
  }();
  return f;
}

int32_t Export(const Fixture& f, const char* tool, const std::string& out) {
  TOOLSESSION* s = nullptr;
  if (IbxFlt_BeginToolSession(nullptr, nullptr, 0, &s) != 0) return -1;
  FLTSESSION* fs = nullptr;
  int32_t r = IbxFlt_BeginConversionSessionA(s, tool, nullptr, &fs);
  FLTTOOL* from = nullptr;
  if (r == 0) r = IbxFlt_LoadFromFilterA(fs, "Script", nullptr, &from);
  if (r == 0) r = IbxFlt_OpenOutputFileA(fs, out.c_str());
  if (r == 0) r = IbxFlt_ParseFileA(from, f.script.c_str());
  if (r == 0) r = IbxFlt_CloseOutputFile(fs);
  IbxFlt_UnloadFromFilter(from);
  IbxFlt_EndFilterSession(fs);
  IbxFlt_EndToolSession(s);
  return r;
}

// The ceiling: the script's text as plain RTF.
int32_t PlainRtf(const Fixture& f, const std::string& out) {
  std::FILE* in = std::fopen(f.script.c_str(), "rb");
  std::FILE* o = std::fopen(out.c_str(), "wb");
  if (!in || !o) return -1;
  std::fprintf(o, "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\froman Times New Roman;}}\r\n");
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    if (std::strncmp(line, "TF_TEXT \"", 9) == 0) {
      char* end = std::strrchr(line, '"');
      if (end) *end = '\0';
      std::fprintf(o, "%s", line + 9);
    } else if (std::strncmp(line, "TF_END_PARA", 11) == 0) {
      std::fprintf(o, "\\par\r\n");
    }
  }
  std::fprintf(o, "}");
  std::fflush(o);
  fsync(fileno(o));
  std::fclose(o);
  std::fclose(in);
  return 0;
}

void BM_KjvExport(benchmark::State& state) {
  Fixture& f = Setup();
  double rtf_seconds = 0, wp6_seconds = 0, wp5_seconds = 0, plain_seconds = 0;
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto&& work) {
    const auto t0 = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    rtf_seconds += timed([&] {
      if (Export(f, "RTFX", f.dir + "/kjv.rtf") != 0) state.SkipWithError("RTF export failed");
    });
    wp6_seconds += timed([&] {
      if (Export(f, "Wp7", f.dir + "/kjv.wpd") != 0) state.SkipWithError("WP6 export failed");
    });
    wp5_seconds += timed([&] {
      if (Export(f, "wp5", f.dir + "/kjv.wp5") != 0) state.SkipWithError("WP5 export failed");
    });
    plain_seconds += timed([&] { PlainRtf(f, f.dir + "/plain.rtf"); });
  }
  const double mb = f.text_bytes * static_cast<double>(state.iterations()) / 1e6;
  state.counters["verses"] = f.verses;
  state.counters["chapters"] = f.chapters;
  state.counters["rtf_MBps"] = mb / rtf_seconds;
  state.counters["wp6_MBps"] = mb / wp6_seconds;
  state.counters["wp5_MBps"] = mb / wp5_seconds;
  state.counters["ceiling_MBps"] = mb / plain_seconds;
  state.counters["ratio"] = plain_seconds / rtf_seconds;  // the RTF writer's share of the ceiling
  state.counters["wp6_vs_rtf"] = rtf_seconds / wp6_seconds;
  state.counters["wp5_vs_rtf"] = rtf_seconds / wp5_seconds;
}
BENCHMARK(BM_KjvExport)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace kelto::flt

BENCHMARK_MAIN();
