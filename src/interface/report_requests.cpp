#include "interface/report_requests.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "interface/export_frame.hpp"
#include "platform/platform.hpp"

namespace vq::iface {

namespace {

enum RequestState : int { kFiled = 0, kServing = 1, kDone = 2, kCollected = 3 };

struct TGetReportItem {
  std::uint32_t ThreadId = 0;
  TSourceItem* Source = nullptr;
  std::int32_t MultiId = 0;
  // Read by other threads under the export lock while the owner serves without it.
  std::atomic<int> state{kFiled};
  std::string report;  // written by the owner thread only
  std::int64_t deviceMs = -1;
  TVQ_Result vqRes = VQ_No_Err;
};

struct TGetReportItemStruct {
  std::uint32_t ThreadId = 0;
  TSourceItem* Source = nullptr;
  std::int32_t MultiId = 0;
  std::atomic<int> state{kFiled};
  TVQ_ReportStruct report;  // written by the owner thread only
};

template <typename Item>
struct RequestTable {
  std::array<std::unique_ptr<Item>, CmaxOrder> slots;  // guarded by the export lock
  int count = 0;                                       // guarded by the export lock

  void Sweep() {
    for (auto& s : slots)
      if (s && s->state.load() == kCollected) {
        s.reset();
        --count;
      }
  }
  bool SourceBusy(std::int32_t index) const {
    for (const auto& s : slots)
      if (s && s->MultiId == index) return true;
    return false;
  }
  Item* File(std::int32_t index, TSourceItem* source) {
    for (auto& s : slots)
      if (!s) {
        s = std::make_unique<Item>();
        s->ThreadId = platform::CurrentThreadId();
        s->Source = source;
        s->MultiId = index;
        ++count;
        return s.get();
      }
    return nullptr;
  }
  // The calling thread's filed requests with their slot numbers; taken under the
  // export lock so that the serving step never walks the slots without it.
  std::vector<std::pair<Item*, int>> OwnFiled() const {
    const std::uint32_t me = platform::CurrentThreadId();
    std::vector<std::pair<Item*, int>> own;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      Item* item = slots[i].get();
      if (item != nullptr && item->ThreadId == me && item->state.load() == kFiled)
        own.emplace_back(item, static_cast<int>(i + 1));
    }
    return own;
  }
  Item* FindDone(std::int32_t index) {
    for (auto& s : slots)
      if (s && s->MultiId == index && s->state.load() == kDone) return s.get();
    return nullptr;
  }
  void Clear() {
    for (auto& s : slots) s.reset();
    count = 0;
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

// The serving step runs without the export lock; a failure becomes the result of
// the request so that the caller learns of it instead of receiving silence.
void ServeLine(TGetReportItem& item, int slot, int count) {
  try {
    item.vqRes = item.Source->GetReport(item.report, item.deviceMs);
    item.state.store(kDone);
  } catch (const std::exception& e) {
    if (item.Source->HasDevice()) {
      log::Exception(item.Source->LogId(),
                     "Multi_GetReportEx Exception bei GetReport: i=" + std::to_string(slot) +
                         ", count=" + std::to_string(count), e);
      item.report = "GetReport failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
      item.vqRes = VQ_Err_Exception;
      item.state.store(kDone);
    } else {
      log::Info(item.Source->LogId(), "Multi_GetReportEx ignore exception(connection closed): " +
                                          ExceptionClassName(e) + " " + e.what());
      item.state.store(kCollected);
    }
  }
}

void ServeRecord(TGetReportItemStruct& item, int slot, int count) {
  try {
    item.Source->GetReportStruct(item.report);
    item.state.store(kDone);
  } catch (const std::exception& e) {
    if (item.Source->HasDevice()) {
      log::Exception(item.Source->LogId(),
                     "Multi_GetReportStruct Exception bei GetReportStruct: i=" + std::to_string(slot) +
                         ", count=" + std::to_string(count), e);
      item.report.SetError(VQ_Err_Exception,
                           "GetReportStruct failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what());
      item.state.store(kDone);
    } else {
      log::Info(item.Source->LogId(), "Multi_GetReportStruct ignore exception(connection closed): " +
                                          ExceptionClassName(e) + " " + e.what());
      item.state.store(kCollected);
    }
  }
}

}  // namespace

std::int32_t GetReportEx(std::int32_t index, char* buffer, std::int64_t* deviceMs) {
  LibraryState* lib = Library();
  if (lib == nullptr || gTables == nullptr) return 0;
  std::int32_t result = 1;
  std::string line;
  try {
    std::unique_lock<std::recursive_mutex> lock(lib->exportLock);
    gTables->lines.Sweep();
    TSourceItem* source = FindSource(*lib, index);
    if (source == nullptr) {
      result = 10;
      line = SourceNotFoundText(index);
    } else if (gTables->lines.count >= CmaxOrder) {
      log::Error(source->LogId(), "GetReportEx OrderCount = CmaxOrder 100");
    } else if (gTables->lines.SourceBusy(index)) {
      log::Error(source->LogId(), "GetReportEx is running yet");
    } else {
      gTables->lines.File(index, source);
      const int count = gTables->lines.count;
      const auto own = gTables->lines.OwnFiled();
      lock.unlock();
      for (const auto& [item, slot] : own) {
        item->state.store(kServing);
        ServeLine(*item, slot, count);
      }
      lock.lock();
      if (TGetReportItem* done = gTables->lines.FindDone(index)) {
        result = ExportCode(done->vqRes);
        line = std::move(done->report);
        if (deviceMs != nullptr) *deviceMs = done->deviceMs;
        done->state.store(kCollected);
      }
    }
    if (CopyToCaller(buffer, line) && result == 1) result = 6;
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
        gTables->records.File(index, source);
        const int count = gTables->records.count;
        const auto own = gTables->records.OwnFiled();
        lock.unlock();
        for (const auto& [item, slot] : own) {
          item->state.store(kServing);
          ServeRecord(*item, slot, count);
        }
        lock.lock();
        if (TGetReportItemStruct* done = gTables->records.FindDone(index)) {
          out = done->report;
          done->state.store(kCollected);
        }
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
