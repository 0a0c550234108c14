// The two library-wide request tables of the report exports. A report read files a
// request under the export lock, serves it on its own thread with the lock released,
// and collects the result from its own slot, which it alone uses until it marks the
// request collected; a later read frees the slot under the lock. A second reader of
// the same source meanwhile finds the request and returns at once.
#pragma once

#include <cstdint>

namespace vq::iface {

inline constexpr int CmaxOrder = 100;

std::int32_t GetReportEx(std::int32_t index, char* buffer, std::int64_t* deviceMs);
std::int32_t GetReportStruct(std::int32_t index, void* record);

// Creates both tables (library load).
void CreateReportRequests();
// Frees every occupied slot of both tables (library unload); caller holds the export lock.
void FreeReportRequests();

}  // namespace vq::iface
