/*
 * Forwards each log call to the one sink held in an atomic pointer, which is loaded anew per call,
 * and drops the call while that pointer is null.
 */
#include "core/logging.h"

#include <atomic>

namespace {

std::atomic<LogSink*> gSink{nullptr};

LogSink* Sink() { return gSink.load(std::memory_order_acquire); }

}  // namespace

bool InstallLogSink(LogSink* sink) {
  LogSink* none = nullptr;
  return gSink.compare_exchange_strong(none, sink, std::memory_order_acq_rel);
}

void RemoveLogSink(LogSink* sink) {
  // Exchanges only if sink is still the installed one, so an owner whose install failed can't
  // remove another's.
  gSink.compare_exchange_strong(sink, nullptr, std::memory_order_acq_rel);
}

bool IsLogged(uint32_t module, uint8_t level) {
  LogSink* sink = Sink();
  return sink != nullptr && sink->IsLogged(module, level);
}

void LogText(uint32_t module, std::u16string_view text) {
  if (LogSink* sink = Sink()) sink->LogText(module, text);
}

void LogError(std::u16string_view text, const char* sourceFile, int line) {
  if (LogSink* sink = Sink()) sink->LogError(text, sourceFile, line);
}
