#include "core/connection.h"

#include "core/memfile.h"

bool Connection::QueueMessages(std::vector<std::unique_ptr<CMemFile>>& streams) {
  bool all = true;
  for (auto& stream : streams) all = QueueMessage(std::move(stream)) && all;
  streams.clear();
  return all;
}
