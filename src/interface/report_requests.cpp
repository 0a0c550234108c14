#include "interface/report_requests.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "interface/export_frame.hpp"

namespace vq::iface {

namespace {

// A filed request belongs to its thread until that thread marks it collected; only
// then may a sweep (under the export lock) free its slot.
enum RequestState : int { kFiled = 0, kCollected = 1 };

struct TGetReportItem {
  bool occupied = false;  // slot in use; guarded by the export lock
  TSourceItem* Source = nullptr;
  std::int32_t MultiId = 0;
  // Read by other threads under the export lock while the owner serves and collects
  // without it.
  std::atomic<int> state{kFiled};
  std::string report;  // used by the owner thread only; its capacity is reused
  std::int64_t deviceMs = -1;
  TVQ_Result vqRes = VQ_No_Err;

  void Reset() {
    report.clear();
    deviceMs = -1;
    vqRes = VQ_No_Err;
  }
};

struct TGetReportItemStruct {
  bool occupied = false;
  TSourceItem* Source = nullptr;
  std::int32_t MultiId = 0;
  std::atomic<int> state{kFiled};
  TVQ_ReportStruct report;  // used by the owner thread only

  void Reset() { report.Clear(); }
};

// The slots live in place: filing a request allocates nothing, so the hot polling
// path costs a few scans of 100 flags under the lock.
template <typename Item>
struct RequestTable {
  std::array<Item, CmaxOrder> slots;  // guarded by the export lock
  int count = 0;                      // guarded by the export lock
  std::size_t highWater = 0;          // no slot at or above it is occupied; guarded by the export lock

  void Sweep() {
    if (count == 0) return;
    for (std::size_t i = 0; i < highWater; ++i) {
      auto& s = slots[i];
      if (s.occupied && s.state.load(std::memory_order_acquire) == kCollected) {
        s.occupied = false;
        --count;
      }
    }
    while (highWater > 0 && !slots[highWater - 1].occupied) --highWater;
  }
  bool SourceBusy(std::int32_t index) const {
    if (count == 0) return false;
    for (std::size_t i = 0; i < highWater; ++i)
      if (slots[i].occupied && slots[i].MultiId == index) return true;
    return false;
  }
  // Files a request in the lowest free slot; its slot number (1..100) goes to slot.
  Item* File(std::int32_t index, TSourceItem* source, int& slot) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      auto& s = slots[i];
      if (!s.occupied) {
        slot = static_cast<int>(i + 1);
        highWater = std::max(highWater, i + 1);
        s.occupied = true;
        s.Source = source;
        s.MultiId = index;
        s.Reset();
        s.state.store(kFiled, std::memory_order_relaxed);
        ++count;
        return &s;
      }
    }
    return nullptr;
  }
  void Clear() {
    for (auto& s : slots) s.occupied = false;
    count = 0;
    highWater = 0;
  }
};

struct RequestTables {
  RequestTable<TGetReportItem> lines;
  RequestTable<TGetReportItemStruct> records;
};
// Guarded by the export lock (slots and counts); see TGetReportItem for the fields
// the serving thread writes without it. Lives from load to unload only: a static
// object would be destroyed by the runtime before the unload sequence frees it.
RequestTables* gTables = nullptr;

// Holds a source's gate for one served request. A poll never waits: while another
// export holds or wants the source (a close, a command, a setting), the request is
// answered with nothing at once and the caller simply polls again.
class PollHold {
 public:
  explicit PollHold(TSourceItem& source) : FSource(source), FEntered(source.TryEnterPoll()) {}
  ~PollHold() {
    if (FEntered) FSource.LeavePoll();
  }
  PollHold(const PollHold&) = delete;
  PollHold& operator=(const PollHold&) = delete;
  bool MayRead() const { return FEntered; }

 private:
  TSourceItem& FSource;
  const bool FEntered;
};

// Marks a filed request collected when its thread is done with it, however it leaves:
// an occupied slot would keep its source "running" for good.
template <typename Item>
class CollectedOnExit {
 public:
  explicit CollectedOnExit(Item& item) : FItem(item) {}
  ~CollectedOnExit() { FItem.state.store(kCollected, std::memory_order_release); }
  CollectedOnExit(const CollectedOnExit&) = delete;
  CollectedOnExit& operator=(const CollectedOnExit&) = delete;

 private:
  Item& FItem;
};

// The serving step runs without the export lock; a failure becomes the result of
// the request so that the caller learns of it instead of receiving silence. False
// when there is nothing to hand over (the connection closed under the read).
bool ServeLine(TGetReportItem& item, int slot, int count) {
  PollHold hold(*item.Source);
  if (!hold.MayRead()) return true;
  try {
    item.vqRes = item.Source->GetReport(item.report, item.deviceMs);
    return true;
  } catch (const std::exception& e) {
    if (item.Source->HasDevice()) {
      log::Exception(item.Source->LogId(),
                     "Multi_GetReportEx Exception bei GetReport: i=" + std::to_string(slot) +
                         ", count=" + std::to_string(count), e);
      item.report = "GetReport failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
      item.vqRes = VQ_Err_Exception;
      return true;
    }
    log::Info(item.Source->LogId(), "Multi_GetReportEx ignore exception(connection closed): " +
                                        ExceptionClassName(e) + " " + e.what());
    return false;
  }
}

bool ServeRecord(TGetReportItemStruct& item, int slot, int count) {
  PollHold hold(*item.Source);
  if (!hold.MayRead()) return true;
  try {
    item.Source->GetReportStruct(item.report);
    return true;
  } catch (const std::exception& e) {
    if (item.Source->HasDevice()) {
      log::Exception(item.Source->LogId(),
                     "Multi_GetReportStruct Exception bei GetReportStruct: i=" + std::to_string(slot) +
                         ", count=" + std::to_string(count), e);
      item.report.SetError(VQ_Err_Exception,
                           "GetReportStruct failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what());
      return true;
    }
    log::Info(item.Source->LogId(), "Multi_GetReportStruct ignore exception(connection closed): " +
                                        ExceptionClassName(e) + " " + e.what());
    return false;
  }
}

}  // namespace

std::int32_t GetReportEx(std::int32_t index, char* buffer, std::int64_t* deviceMs) {
  LibraryState* lib = Library();
  if (lib == nullptr || gTables == nullptr) return 0;
  std::int32_t result = 1;
  // Texts made here; a served line goes straight from its slot to the caller, so
  // the slot keeps its capacity and steady polling allocates nothing. (Not a
  // thread_local buffer: a pending thread-exit destructor keeps the library loaded
  // after the application unloads it.)
  std::string line;
  bool copied = false;
  try {
    std::unique_lock<std::recursive_mutex> lock(lib->exportLock);
    gTables->lines.Sweep();
    TSourceItem* source = FindSource(*lib, index);
    if (source == nullptr) {
      result = 10;
      line = SourceNotFoundText(index);
    } else if (!source->IsOpen() && !gTables->lines.SourceBusy(index)) {
      // A closed source answers an empty line at once; filing a request would only
      // add the same answer's bookkeeping.
    } else if (gTables->lines.count >= CmaxOrder) {
      log::Error(source->LogId(), "GetReportEx OrderCount = CmaxOrder 100");
    } else if (gTables->lines.SourceBusy(index)) {
      log::Error(source->LogId(), "GetReportEx is running yet");
    } else {
      // Every call serves and collects its own request before it returns, so the
      // calling thread has exactly one filed request: the one filed here.
      int slot = 0;
      TGetReportItem* item = gTables->lines.File(index, source, slot);
      const int count = gTables->lines.count;
      lock.unlock();
      // Collected without the lock too: the slot is this thread's until it is marked
      // collected, and no other request for the source is filed while it is occupied.
      const CollectedOnExit collected(*item);
      if (ServeLine(*item, slot, count)) {
        result = ExportCode(item->vqRes);
        if (CopyToCaller(buffer, item->report) && result == 1) result = 6;
        copied = true;
        if (deviceMs != nullptr) *deviceMs = item->deviceMs;
      }
    }
    if (!copied && CopyToCaller(buffer, line) && result == 1) result = 6;
  } catch (const std::exception& e) {
    log::Exception(lib->defaultLogId, "Multi_GetReport Exception bei Ergebnis-Rückgabe", e);
    result = 15;
  }
  return result;
}

std::int32_t GetReportStruct(std::int32_t index, void* record) {
  LibraryState* lib = Library();
  if (lib == nullptr || gTables == nullptr) return 0;
  TVQ_ReportStruct out;
  try {
    std::unique_lock<std::recursive_mutex> lock(lib->exportLock);
    TSourceItem* source = FindSource(*lib, index);
    if (source == nullptr) {
      out.SetError(VQ_Err_SourceNotFound, SourceNotFoundText(index));
    } else {
      gTables->records.Sweep();
      if (gTables->records.count >= CmaxOrder) {
        log::Error(source->LogId(), "Multi_GetReportStruct OrderCount=CmaxOrder=100");
      } else if (gTables->records.SourceBusy(index)) {
        log::Error(source->LogId(), "Multi_GetReportStruct is running yet");
      } else {
        int slot = 0;
        TGetReportItemStruct* item = gTables->records.File(index, source, slot);
        const int count = gTables->records.count;
        lock.unlock();
        // Collected without the lock, as a line is.
        const CollectedOnExit collected(*item);
        if (ServeRecord(*item, slot, count)) out = item->report;
      }
    }
  } catch (const std::exception& e) {
    log::Exception(lib->defaultLogId, "Multi_GetReportStruct Exception bei Ergebnis-Rückgabe", e);
    out.SetError(VQ_Err_Exception, std::string("Multi_GetReportStruct failed: ") + e.what());
  }
  const std::int32_t result = out.Type() == rt_Error ? ExportCode(out.Result()) : 1;
  if (record != nullptr) {
    std::memcpy(record, out.Bytes(), kReportStructSize);
    static_cast<std::uint8_t*>(record)[1] = static_cast<std::uint8_t>(result);
  }
  return result;
}

void CreateReportRequests() {
  if (gTables == nullptr) gTables = new RequestTables();
}

void FreeReportRequests() {
  delete gTables;
  gTables = nullptr;
}

}  // namespace vq::iface
