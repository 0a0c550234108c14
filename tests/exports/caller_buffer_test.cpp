// Caller buffers filled to their last byte without a terminating zero: every export that
// reads such a buffer stops at its 1024 bytes. The buffer ends right before a page the
// process may not read, so a read one byte too far ends the test with a fault.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "emulators/guarded_page.hpp"
#include "export_test.hpp"

namespace {

TEST_F(ExportTest, BufferWithoutZeroIsReadNoFurtherThanItsEnd) {
  struct TCase {
    const char* name;
    std::function<int32_t(char*)> call;
    bool refused = true;  // nothing of the kind exists
  };
  const std::vector<TCase> cases = {
      {"Multi_OpenConnection", [&](char* b) { return api.Multi_OpenConnection(0, b, 0); }},
      {"Multi_OpenConnectionTool", [&](char* b) { return api.Multi_OpenConnectionTool(0, b, 0); }},
      {"Multi_OpenConnectionEx", [&](char* b) { return api.Multi_OpenConnectionEx(0, b, 1, 1); }},
      {"LV_OpenPort", [&](char* b) { return api.LV_OpenPort(b); }},
      {"Java_OpenPort", [&](char* b) { return api.Java_OpenPort(b, 0, 0); }},
      // Without a server the folder is only kept for later.
      {"Multi_SetupArchive", [&](char* b) { return api.Multi_SetupArchive(0, b); }, false},
      {"Multi_TcpAppData", [&](char* b) { return api.Multi_TcpAppData(0, b); }},
      {"Multi_OpenTcpLog", [&](char* b) { return api.Multi_OpenTcpLog(0, b, "PHASELOG"); }},
      {"Multi_OpenTcpLogTime", [&](char* b) { return api.Multi_OpenTcpLogTime(0, b, "PHASELOG", "hh:nn"); }},
      {"Multi_OpenTcpLogType", [&](char* b) { return api.Multi_OpenTcpLogType(0, b, 0, "hh:nn"); }},
      {"Multi_OpenTcpLogTypeTrv", [&](char* b) { return api.Multi_OpenTcpLogTypeTrv(0, b, 0, "hh:nn", "hh:nn"); }},
      {"LV_OpenTcpLog", [&](char* b) { return api.LV_OpenTcpLog(b, "PHASELOG"); }},
      {"LV_SendCommand", [&](char* b) { return api.LV_SendCommand(b); }},
  };
  vq::test::TGuardedBuffer guarded(VQ_TEXT_BUFFER_SIZE);
  ASSERT_NE(guarded.Data(), nullptr) << guarded.Error();
  for (const TCase& c : cases) {
    // A single name far over what a file system takes: no folder or file is ever made of it.
    std::fill_n(guarded.Data(), guarded.Size(), 'A');
    const int32_t code = c.call(guarded.Data());
    EXPECT_EQ(code != 1, c.refused) << c.name << " " << code;
  }
  api.Multi_CloseConnection(0);
}

}  // namespace
