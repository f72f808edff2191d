// The services a message may name in its envelope, as panel and station know them.
#ifndef CORE_SERVICE_IDS_H_
#define CORE_SERVICE_IDS_H_

#include <cstdint>

constexpr uint32_t kSystemDataServiceId = 0;
constexpr uint32_t kLogServiceId = 2;

#endif  // CORE_SERVICE_IDS_H_
