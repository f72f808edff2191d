// Archive throughput beside memcpy of the same bytes, and object and string
// lists of 100,000 elements. Run: build/bench/bench/core/archive_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/archive.h"
#include "core/collections.h"

namespace {

constexpr size_t kBlock = 16 << 20;
constexpr int kElements = 100000;

// The baseline for the two raw archive benchmarks: the same 16 MiB block, copied with no stream or
// archive between.
void BM_Memcpy16MiB(benchmark::State& state) {
  std::vector<uint8_t> src(kBlock, 0x5A), dst(kBlock);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the copy as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

void BM_ArchiveWriteRaw16MiB(benchmark::State& state) {
  std::vector<uint8_t> src(kBlock, 0x5A);
  CMemFile f;
  f.SetLength(kBlock);  // a stream that is reused, as a send buffer would be
  for (auto _ : state) {
    f.SeekToBegin();
    Archive ar(f, Archive::kStore);
    ar.WriteRaw(src.data(), kBlock);
    ar.Close();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

// The stream is filled once, outside the timing and without an archive; each pass rewinds it and
// loads the same bytes through a new archive.
void BM_ArchiveReadRaw16MiB(benchmark::State& state) {
  std::vector<uint8_t> src(kBlock, 0x5A), dst(kBlock);
  CMemFile f;
  f.Write(src.data(), kBlock);
  for (auto _ : state) {
    f.SeekToBegin();
    Archive ar(f, Archive::kLoad);
    ar.ReadRaw(dst.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

// Owns its elements: the list holds plain pointers from new, and the destructor deletes each one.
// Every element is an array with a single number, so the per-object cost outweighs the payload.
struct ObjectList {
  CObList list;
  ObjectList() {
    for (int i = 0; i < kElements; ++i) {
      auto* a = new CDWordArray;
      a->Add(static_cast<uint32_t>(i));
      list.AddTail(a);
    }
  }
  ~ObjectList() {
    for (CObject* o : list) delete o;
  }
};

// Empties the stream before writing, so after any number of passes its length is that of one
// archive. The writing benchmarks rely on this when they report f.GetLength() as the bytes per
// pass.
void WriteList(const CObject& o, CMemFile& f) {
  f.SetLength(0);
  f.SeekToBegin();
  Archive ar(f, Archive::kStore);
  ar.WriteObject(&o);
  ar.Close();
}

// bytes is the size of one pass; for example, 10 passes report 10 * 100,000 items and 10 * bytes.
void ReportLists(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(int64_t(state.iterations()) * kElements);
  state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void BM_WriteObjectList(benchmark::State& state) {
  ObjectList objects;
  CMemFile f;
  for (auto _ : state) WriteList(objects.list, f);
  ReportLists(state, f.GetLength());
}

// Writes the list once, then reads it back in each pass. The result goes out of scope inside the
// loop, so releasing it is timed as well.
void BM_ReadObjectList(benchmark::State& state) {
  ObjectList objects;
  CMemFile f;
  WriteList(objects.list, f);
  for (auto _ : state) {
    f.SeekToBegin();
    Archive ar(f, Archive::kLoad);
    auto back = ar.ReadObject();
    benchmark::DoNotOptimize(back.get());
  }
  ReportLists(state, f.GetLength());
}

// The last digit cycles from 0 to 9, so every string has 12 characters; element 57 becomes
// "Station PC-7".
CStringList MakeStrings() {
  CStringList s;
  for (int i = 0; i < kElements; ++i) s.AddTail(u"Station PC-" + std::u16string(1, u'0' + i % 10));
  return s;
}

void BM_WriteStringList(benchmark::State& state) {
  CStringList strings = MakeStrings();
  CMemFile f;
  for (auto _ : state) WriteList(strings, f);
  ReportLists(state, f.GetLength());
}

void BM_ReadStringList(benchmark::State& state) {
  CStringList strings = MakeStrings();
  CMemFile f;
  WriteList(strings, f);
  for (auto _ : state) {
    f.SeekToBegin();
    Archive ar(f, Archive::kLoad);
    auto back = ar.ReadObject();
    benchmark::DoNotOptimize(back.get());
  }
  ReportLists(state, f.GetLength());
}

}  // namespace

BENCHMARK(BM_Memcpy16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveWriteRaw16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArchiveReadRaw16MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteObjectList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadObjectList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteStringList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStringList)->Unit(benchmark::kMillisecond);

// Written out in place of BENCHMARK_MAIN so that the core classes are registered before the first
// benchmark runs.
int main(int argc, char** argv) {
  RegisterCoreClasses();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
