// A computer without the adapter's library: a CAN source says what is missing and the
// enumeration lists no CAN entry without counting it a failure. A program of its own, as
// the stand-in must never have been loaded into this process.
#include "export_test.hpp"

namespace {

TEST_F(ExportTest, CanWithoutTheAdapterLibrary) {
  for (int attempt = 0; attempt < 2; ++attempt) {  // looked for again at every open
    Put("CAN:DIZID1");
    EXPECT_EQ(api.Multi_OpenConnection(0, buf, 0), 0);
    EXPECT_EQ(Text(), "Library PCANBASIC.DLL missing");
  }
  char list[2048] = "untouched";
  EXPECT_EQ(api.Multi_EnumerateDevices(list, 4), 0);
  EXPECT_STREQ(list, "");
  EXPECT_EQ(api.Multi_GetEnumerateDevicesErrorMsg(), nullptr) << "no error text";
}

}  // namespace
