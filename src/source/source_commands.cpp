// Commands: checked against the attached card and link before they reach the queue.
#include "device/base_device.hpp"
#include "device/report_device.hpp"
#include "foundation/text_format.hpp"
#include "foundation/vq_exception.hpp"
#include "source/command_check.hpp"
#include "source/source_item.hpp"

namespace vq {

TVQ_Result TSourceItem::SendCommand(std::string& command) {
  try {
    if (!FActualDevice || !PortUsable()) {
      command = "No connection, Command ignored: " + BytesToHex(command);
      LogInfo(".SendCommand " + command);
      return VQ_CmdIgnored;
    }
    if (FCmdLimit != 0 && static_cast<std::uint32_t>(FActualDevice->PendingCmdsCount()) > FCmdLimit) {
      command = "Command FiFo full, Command ignored: " + BytesToHex(command);
      LogInfo(".SendCommand " + command);
      return VQ_CmdIgnored;
    }
    TCommandContext ctx;
    ctx.peer = FDevice->PeerType();
    ctx.deviceType = FDevice->DevType();
    ctx.firmware = FirmwareVersion() < 0 ? 0 : FirmwareVersion();
    ctx.hardFeature = FDevice->HardFeature();
    ctx.rawDataOption = FOptRawData;
    ctx.channelCount = FDevice->TRVChannelCount();
    const TCommandVerdict v = CheckCommandForCard(command, ctx);
    for (const auto& note : v.notes) LogInfo(note);
    if (!v.accepted) {
      command = v.message;
      LogInfo(".SendCommand failed: " + command);
      return VQ_CmdIgnored;
    }
    const TVQ_Result r = FActualDevice->SendCommand(command);
    if (r != VQ_No_Err) {
      const std::string text = FDevice->ErrorMessage();
      if (!text.empty()) command = text;
    }
    return r;
  } catch (const std::exception& e) {
    command = "Command failed: EXCEP(" + ExceptionClassName(e) + ") " + e.what();
    LogError(".SendCommand failed");
    return VQ_Err_Exception;
  }
}

}  // namespace vq
