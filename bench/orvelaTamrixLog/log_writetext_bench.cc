// Log file lines: CLogRec::WriteText of records with three fields into a memory
// stream, beside a bare snprintf of the same record head line with the line
// format, measured in the same run. Both report lines per second. A second
// case has a text outside ASCII.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/memfile.h"
#include "orvelaTamrixLog/log_rec.h"

namespace {

constexpr int64_t kLines = 1'000'000;
constexpr size_t kRecordPool = 1024;

// wide: the UTF-16 text of the third field.
std::vector<std::unique_ptr<CLogRec>> MakeRecords(
    std::u16string_view wide = u"Tamrix Client:PC-ENGINEERING in List Insert") {
  std::vector<std::unique_ptr<CLogRec>> recs;
  for (uint32_t i = 0; i < kRecordPool; ++i) {
    auto r = std::make_unique<CLogRec>(0xC0A80000 + i, uint64_t{0x1A2B + i} << 32 | (i % 7),
                                       static_cast<uint8_t>(i % 7), 0xFF);
    r->SetThread(0x3C + i * 977);
    r->SetTime(133542000000000000ULL + uint64_t{i} * 1234567);
    r->AddField(CLogField::Make(49, "Connection accepted from station"));
    r->AddField(CLogField::Make(4, int32_t(i * 31), kFieldDecimal));
    r->AddField(CLogField::Make(39, wide));
    recs.push_back(std::move(r));
  }
  return recs;
}

// Argument: the stream is rewound when it holds this many bytes (a writer
// pass's worth that stays in cache); 0: all lines go into one growing stream.
void BM_WriteText(benchmark::State& state) {
  auto recs = MakeRecords();
  const auto rewindBytes = static_cast<uint64_t>(state.range(0));
  CMemFile file(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    recs[i++ % kRecordPool]->WriteText(file);
    if (rewindBytes != 0 && file.GetPosition() > rewindBytes) file.SeekToBegin();
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with a text outside ASCII, some of it outside the code page.
void BM_WriteTextWide(benchmark::State& state) {
  auto recs = MakeRecords(u"Zähler für Außenstation €5 – Störung „Ventil“ Ω");
  CMemFile file(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    recs[i++ % kRecordPool]->WriteText(file);
    if (file.GetPosition() > (1 << 20)) file.SeekToBegin();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfHead(benchmark::State& state) {
  auto recs = MakeRecords();
  // The calendar fields are prepared outside the loop: only snprintf is measured.
  std::vector<platform::SystemTime> times;
  for (const auto& r : recs) times.push_back(platform::FileTimeToSystemTime(r->GetTime()));
  char line[256];
  size_t i = 0;
  for (auto _ : state) {
    const platform::SystemTime& t = times[i % kRecordPool];
    const CLogRec& r = *recs[i++ % kRecordPool];
    int n = std::snprintf(
        line, sizeof line,
        "%02X\t%c\t%08X\t%X\t%X\t%X\t%02hu%02hu%02hu%02hu%02hu%02hu,%06u\t%02X\t%02X",
        r.GetVersion(), static_cast<int>(r.GetKind()), r.GetHost(), r.GetProcessId(), r.GetSinkId(),
        r.GetThread(), static_cast<unsigned short>(t.year % 100), t.month, t.day, t.hour, t.minute,
        t.second, static_cast<unsigned>(r.GetTime() % 10000000 / 10), r.GetLevel(), r.GetModule());
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}

// The growing stream alone: lines of the same length written without formatting.
void BM_StreamOnly(benchmark::State& state) {
  auto recs = MakeRecords();
  CMemFile sample;
  recs[0]->WriteText(sample);
  std::string line(reinterpret_cast<const char*>(sample.GetBuffer()), sample.GetLength());
  CMemFile file(1 << 20);
  for (auto _ : state) file.Write(line.data(), line.size());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SnprintfHead)->Iterations(kLines);
BENCHMARK(BM_WriteText)->Arg(1 << 20)->Arg(0)->Iterations(kLines);
BENCHMARK(BM_WriteTextWide)->Iterations(kLines);
BENCHMARK(BM_StreamOnly)->Iterations(kLines);

}  // namespace

BENCHMARK_MAIN();
