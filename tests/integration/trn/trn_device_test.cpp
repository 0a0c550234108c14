// The companion-library card against the stand-in library: how the values of one library call
// are handed out, a loss inside the library, a byte count beyond the buffer, a measured NaN,
// and the failures of open, job and read with the library's own texts.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "emulators/vqr_standin/vqr_standin.h"
#include "platform/dynamic_library.hpp"
#include "transport/trn/trn_device.hpp"

namespace vq {
namespace {

// Loaded by path once, so that the device's load by bare name finds it among the loaded ones.
platform::DynamicLibrary& StandIn() {
  static platform::DynamicLibrary* library = [] {
    auto* l = new platform::DynamicLibrary();
    l->Load(VQR_STANDIN_FILE);
    return l;
  }();
  return *library;
}

class TRNDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StandIn().IsLoaded()) << StandIn().Error();
    StandIn().Function<vqr_standin_reset_fn>("vqr_standin_reset")();
  }

  static std::string Calls() {
    const auto calls = StandIn().Function<vqr_standin_calls_fn>("vqr_standin_calls");
    std::vector<char> text(calls(nullptr, 0) + 1);
    calls(text.data(), static_cast<std::uint32_t>(text.size()));
    return text.data();
  }
  static int CallsOf(const std::string& name) {
    const std::string log = Calls();
    int n = 0;
    for (std::size_t at = log.find(name); at != std::string::npos; at = log.find(name, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<TVQ_TRNDevice> Open(const std::string& address) {
    auto device = std::make_unique<TVQ_TRNDevice>(-1, 0, nullptr, false, address);
    std::string message;
    EXPECT_TRUE(device->OpenPort(message)) << message;
    return device;
  }

  // The next value, which the test expects to be there.
  static double Value(TVQ_TRNDevice& device) {
    std::optional<double> v;
    EXPECT_EQ(device.GetValue(v), VQ_No_Err) << device.ErrorMessage();
    EXPECT_TRUE(v.has_value());
    return v.value_or(-1);
  }
};

TEST_F(TRNDevice, ValuesOfOneCallComeOutOneByOneBeforeTheLibraryIsAskedAgain) {
  auto device = Open("127.0.66.1");
  EXPECT_EQ(device->ValueHeader(), 0x3900);
  EXPECT_EQ(device->PeerType(), ptTRN);
  for (double expected : {1.0, 2.0, 3.0}) EXPECT_EQ(Value(*device), expected);
  EXPECT_EQ(CallsOf("get_data"), 1);
  EXPECT_EQ(Value(*device), 4.0);
  EXPECT_EQ(CallsOf("get_data"), 2);
  device->ClosePort();
  EXPECT_EQ(CallsOf("close_connection"), 1);
}

TEST_F(TRNDevice, LossInsideTheLibraryIsReportedOnceWhereTheValuesWereLost) {
  auto device = Open("127.0.66.2");
  for (int i = 1; i <= 128; ++i) ASSERT_EQ(Value(*device), i);
  std::optional<double> v;
  EXPECT_EQ(device->GetValue(v), VQ_TRN_BufferToSmall);
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(CallsOf("get_data"), 1);
  device->QuitError();
  EXPECT_EQ(Value(*device), 129);
  EXPECT_EQ(CallsOf("get_data"), 2);
}

// A library that claims more bytes than the buffer holds is held to the buffer, and a NaN it
// measured is a value like any other, not the mark of lost values.
TEST_F(TRNDevice, ByteCountBeyondTheBufferAndAMeasuredNaN) {
  auto device = Open("127.0.66.6");
  EXPECT_EQ(Value(*device), 1);
  EXPECT_TRUE(std::isnan(Value(*device)));
  for (int i = 3; i <= 128; ++i) ASSERT_EQ(Value(*device), i);
  std::optional<double> none;
  EXPECT_EQ(device->GetValue(none), VQ_No_Err) << device->ErrorMessage();
  EXPECT_FALSE(none.has_value());
}

TEST_F(TRNDevice, ReadTimeOutCarriesTheLibraryText) {
  auto device = Open("127.0.66.5");
  std::optional<double> v;
  EXPECT_EQ(device->GetValue(v), VQ_Err_RequestTimeout);
  EXPECT_EQ(device->ErrorMessage(), "No data within 1000 ms");
}

TEST_F(TRNDevice, FailedOpens) {
  struct Case {
    const char* address;
    TVQ_Result code;
    std::string message;
    int opens;   // calls of open_connection_ipV4
    int closes;  // calls of close_connection
  };
  const Case cases[] = {
      {"127.0.66.3", VQ_Err_ConnectFailed, "Connection refused by 127.0.66.3", 1, 0},
      {"127.0.66.4", VQ_TRN_Error, "Job not started", 1, 1},
      // Never handed to the library: nothing answers a ping there.
      {"no.such.address", VQ_Err_ConnectFailed, "No connection to network device no.such.address: ", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    StandIn().Function<vqr_standin_reset_fn>("vqr_standin_reset")();
    TVQ_TRNDevice device(-1, 0, nullptr, false, c.address);
    std::string message;
    EXPECT_FALSE(device.OpenPort(message));
    EXPECT_EQ(device.ErrorCode(), c.code);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_FALSE(device.PortIsOpened());
    EXPECT_EQ(CallsOf("open_connection_ipV4"), c.opens);
    EXPECT_EQ(CallsOf("close_connection"), c.closes);
  }
}

}  // namespace
}  // namespace vq
