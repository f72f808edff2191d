// The latest header fields of every log source: per host, source id and
// header class, one record that gathers the source's header fields as they
// came. Written at the start of each log file (and every image count records)
// as the header image, and sent to each new viewer of the online log, so that
// a reader of any one file or of the online log knows every source's name and
// version without the records that first carried them.
//
// Lock: the cache's own, re-entrant. It comes after the params lock (the
// writer builds a new file's image under it) and after the subscribers lock
// (a new subscriber is sent the cache under both), and before a connection's
// queue lock (ForEach's visitor may queue messages). The cache calls nothing
// that takes another of the log server's locks.
//
// Threads: Update on the writer thread only; the rest on any thread.
#ifndef ORVELATAMRIXLOG_LOG_HEADER_CACHE_H_
#define ORVELATAMRIXLOG_LOG_HEADER_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class CLogRec;

class LogHeaderCache {
 public:
  // Moves the record's header fields into the cache, replacing earlier fields
  // of the same id; a record without header fields leaves it alone. An empty
  // text as the source name forgets the source.
  void Update(CLogRec& record);
  // Calls visit with every cached record, by host, source id and class, under
  // the cache's lock; stops at the first false. False when a visit did. The
  // visitor reads the records (their text is built on demand) and must not
  // call back into the cache's Update.
  bool ForEach(const std::function<bool(CLogRec&)>& visit);
  // Header records cached for (host, source id), all classes.
  size_t Count(uint32_t host, uint64_t sourceId) const;
  void Clear();

 private:
  using Classes = std::map<uint32_t, std::unique_ptr<CLogRec>>;
  using Sources = std::map<uint64_t, Classes>;

  mutable std::recursive_mutex lock_;
  std::map<uint32_t, Sources> headers_;  // guarded by lock_
};

#endif  // ORVELATAMRIXLOG_LOG_HEADER_CACHE_H_
