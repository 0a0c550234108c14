/*
 * Drives the network card through a TTRNLib wrapper around the companion library. OpenPort pings
 * the address, opens a connection and starts a job. GetValue then pulls one value per call from
 * the wrapper, and SetLibError turns each library result code into this device's error state, with
 * text and, for system or last errors, the extra code the library keeps. DeviceWrite sends
 * nothing; it only logs the bytes.
 */
#include "transport/trn/trn_device.hpp"

#include <utility>

#include "foundation/text_format.hpp"
#include "platform/socket.hpp"
#include "protocol/network_request.hpp"

namespace vq {

TVQ_TRNDevice::TVQ_TRNDevice(int aLogId, int aMultiId, platform::Event* aReceiveEvent, bool aDoResetEvent,
                             std::string address)
    : TVQ_BaseDevice(aLogId, aMultiId, VQ_TRNNet, aReceiveEvent, aDoResetEvent),
      FIP(std::move(address)),
      FtrnLib(std::make_unique<TTRNLib>()) {
  FDevicePath = FIP;
  FPeerType = ptTRN;
}

// ClosePort runs inside a try so that no exception leaves the destructor; a failure is only
// logged.
TVQ_TRNDevice::~TVQ_TRNDevice() {
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogError(std::string(".Destroy ClosePort failed: ") + e.what());
  }
}

std::string TVQ_TRNDevice::ToString() const { return "VQ_TRNDevice: IP=" + FIP + ", PeerType=TRN"; }

bool TVQ_TRNDevice::OpenPort(std::string& ErrorMsg) {
  // A second open of an open port does nothing and succeeds.
  if (FPortIsOpened) return true;
  LogInfo("### .OpenPort " + ToString() + " ###");
  // Pinged first, so that an address nobody answers at never reaches the library.
  const platform::PingResult ping = platform::PingOneAtATime(FIP, kPingTimeoutMs, kNetworkManagementPort);
  if (!ping.Reachable) {
    ErrorMsg = "No connection to network device " + FIP + (ping.Error.empty() ? "" : ": " + ping.Error);
    SetError(VQ_Err_ConnectFailed, ErrorMsg);
    return false;
  }
  const std::uint8_t opened = FtrnLib->OpenConnectionIpV4(FIP);
  if (opened != EcNoError) {
    SetLibError(opened, ".OpenPort open_connection_ipV4");
    ErrorMsg = ErrorMessage();
    return false;
  }
  const std::uint8_t started = FtrnLib->StartJob();
  FTRNHeader = kHeader;
  if (started != EcNoError) {
    SetLibError(started, ".OpenPort start_job");
    ErrorMsg = ErrorMessage();
    // The connection is closed again because FPortIsOpened stays false, and a later ClosePort
    // would then return early without closing it.
    FtrnLib->CloseConnection();
    return false;
  }
  FPortIsOpened = true;
  LogInfo(".OpenPort " + FIP + " ok");
  return true;
}

void TVQ_TRNDevice::ClosePort() {
  // The exchange makes the close run once: a repeated call, or one after a failed open, returns at
  // once.
  if (!FPortIsOpened.exchange(false)) return;
  const std::uint8_t r = FtrnLib->CloseConnection();
  LogInfo("### .ClosePort " + FIP + (r == EcNoError ? " ok" : " failed (" + std::to_string(r) + ")") + " ###");
}

bool TVQ_TRNDevice::DeviceWrite(const std::string& Data) {
  LogInfo(".DeviceWrite not sent: " + BytesToHex(Data));
  return true;
}

TVQ_Result TVQ_TRNDevice::GetValue(std::optional<double>& value) {
  value.reset();
  // A closed port yields no value and no error.
  if (!FPortIsOpened) return VQ_No_Err;
  const std::uint8_t r = FtrnLib->GetData(value);
  if (r == EcNoError) return VQ_No_Err;
  SetLibError(r, ".GetData");
  // After SetLibError the device's error code is what the result maps to, for example
  // VQ_TRN_BufferToSmall for EcBufferTooSmall.
  return ErrorCode();
}

void TVQ_TRNDevice::SetLibError(std::uint8_t code, const char* step) {
  if (code == EcNoError) {
    QuitError();
    return;
  }
  std::string text;
  if (code == EcBufferTooSmall) {
    // Reported where the values were lost, which may be long after the library said so.
    text = "TRN: values lost, the library's buffer was too small";
  } else if (const std::uint8_t r = FtrnLib->GetErrorText(text); r != EcNoError) {
    LogError(std::string(step) + ": get_error_text failed (" + std::to_string(r) + ")");
  }
  // Used when the library gave no text or its text call failed.
  if (text.empty()) text = "TRN library error " + std::to_string(code);
  // System errors carry the operating system's code through SetSystemError and are not logged
  // here.
  if (code == EcSystemError) {
    SetSystemError(FtrnLib->GetLastOsError(), text);
    return;
  }
  // Kept for LastLibError() before the error is set.
  if (code == EcLastError) FLastError = FtrnLib->GetLastLibError();
  SetError(TRNLibResult(code), text);
  LogError(std::string(step) + " (" + std::to_string(code) + ")=" + text);
}

}  // namespace vq
