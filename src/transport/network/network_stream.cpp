/*
 * Turns the bytes of a network card's data connection into writes to the device's receive and
 * tools buffers. Feed appends each read to FPending and lets DetectPeer settle the peer type. It
 * then hands the bytes to ColdfireBlocks or EspReports, which consume whole blocks or reports and
 * erase only what they took, so a tail waits for the next Feed. ColdfireBlock does a CDC header's
 * bookkeeping before its data is written, and EspReports passes each report to the router and the
 * confirmations. Connected clears what a former connection left, ResetForOpen what a former open
 * left.
 */
#include "transport/network/network_stream.hpp"

#include <algorithm>

#include "foundation/logger.hpp"
#include "foundation/text_format.hpp"
#include "protocol/bytes.hpp"
#include "protocol/coldfire_frame.hpp"
#include "protocol/esp_transmit.hpp"
#include "protocol/report_payload.hpp"
#include "transport/network/network_device.hpp"

namespace vq {

namespace {

// substr clamps, so a prefix longer than s compares against a shorter string and yields false.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

TVQ_NetworkStream::TVQ_NetworkStream(TVQ_NetworkDevice& device, int logId)
    : FDevice(device),
      FLogId(logId),
      FRouter(device, logId, "TVQ_NetworkDevice"),
      FConfirmations(device, logId, "TVQ_NetworkDevice") {}

void TVQ_NetworkStream::ResetForOpen() {
  FFirstReceive = true;
  FLastReceiveMs = 0;
  FRouter.Reset();
  FReadConnectedUsers = false;
}

void TVQ_NetworkStream::Connected() {
  FPending.clear();
  FUnprocessedBytes = 0;
  FExpectedPtr.reset();
  FFormatError = false;
}

void TVQ_NetworkStream::SetLastReceiveNow() {
  const std::uint32_t now = FDevice.Ticks();
  // 0 stands for no data yet, so a tick of exactly 0 is stored as 1.
  FLastReceiveMs = now == 0 ? 1 : now;
}

void TVQ_NetworkStream::ExpireLastReceive(std::uint32_t timeoutMs) {
  // Unsigned wrap-around: now 500 and timeout 1000 give 500 - 1001 = 2^32 - 501, which still lies
  // timeoutMs + 1 ticks back; a result of 0 becomes all ones because 0 means no receive.
  const std::uint32_t expired = FDevice.Ticks() - timeoutMs - 1;
  FLastReceiveMs = expired == 0 ? ~std::uint32_t{0} : expired;
}

// Runs for each block or report whose data is used: ends the first-receive state, stamps the time
// and tells the device data was taken.
void TVQ_NetworkStream::Received() {
  FFirstReceive = false;
  SetLastReceiveNow();
  FDevice.DataTaken();
}

void TVQ_NetworkStream::Write(std::string_view bytes, bool insertFront) {
  TCircularBuffer& buffer = FDevice.ReceiveBuffer();
  // insertFront puts the bytes ahead of what the buffer holds, as ColdfireBlock does for a channel
  // selection frame.
  const bool ok = insertFront ? buffer.InsertAnsiString(bytes) : buffer.WriteAnsiString(bytes);
  if (ok) return;
  log::Error(FLogId, "NetworkDevice BufferAmount=" + std::to_string(buffer.Amount()));
  // On a full buffer the overflow is logged and noted, the buffer handles it, and the same bytes
  // are written once more.
  FDevice.NoteReceiveOverflow();
  buffer.BufferOverflow();
  if (insertFront)
    buffer.InsertAnsiString(bytes);
  else
    buffer.WriteAnsiString(bytes);
}

void TVQ_NetworkStream::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  FDevice.Counters().AddReceivedBytes(static_cast<std::int64_t>(bytes.size()));
  // Only this pass counts: a card that stalls in mid-block is silent, not busy.
  FUnprocessedBytes = static_cast<std::int64_t>(bytes.size());
  FPending.append(bytes);
  // While the peer type is unknown the bytes stay in FPending; once it is known each read goes
  // straight to the matching parser.
  if (FDevice.PeerType() == ptUnknown) DetectPeer();
  if (FDevice.PeerType() == ptColdfire) {
    ColdfireBlocks();
  } else if (FDevice.PeerType() == ptESP) {
    EspReports();
  }
  FUnprocessedBytes = 0;
}

// Drops one byte at a time until the bytes begin with a valid CDC header whose size is within
// kMaxBlockSize, or with a valid transmit report header. The CDC header is tried first. A short
// start that could still grow into either header stops the loop, so the next Feed can finish it.
void TVQ_NetworkStream::DetectPeer() {
  std::size_t dropped = 0;
  while (!FPending.empty()) {
    const std::string_view s = FPending;
    if (s.size() >= kCDCHeaderSize) {
      const auto h = ParseCDCHeader(wire_bytes::AsBytes(s));
      if (h && IsValidCDCHeader(*h) && h->Size <= kMaxBlockSize) {
        FDevice.PeerRecognised(ptColdfire);
        break;
      }
    }
    if (s.size() >= kTransmitHeaderSize) {
      const auto h = ParseTransmitReportHeader(wire_bytes::AsBytes(s));
      if (h && IsValidTransmitReportHeader(*h)) {
        FDevice.PeerRecognised(ptESP);
        break;
      }
    }
    // A start that is still arriving is waited for.
    const bool cdcStart = s.size() < kCDCHeaderSize &&
                          std::all_of(s.begin(), s.begin() + std::min<std::size_t>(4, s.size()),
                                      [](char c) { return static_cast<std::uint8_t>(c) == kCDCMagicByte; });
    // Here the received bytes are the prefix: "TR" passes as the start of "TRV2".
    const bool espStart = s.size() < kTransmitHeaderSize && StartsWith("TRV2", s.substr(0, std::min<std::size_t>(4, s.size())));
    if (cdcStart || espStart) break;
    FPending.erase(0, 1);
    ++dropped;
  }
  if (dropped > 0) log::Error(FLogId, "### NetworkDevice: " + std::to_string(dropped) + " bytes before the first block or report dropped");
}

void TVQ_NetworkStream::ColdfireBlocks() {
  std::size_t pos = 0;
  while (pos < FPending.size()) {
    const std::string_view s = std::string_view(FPending).substr(pos);
    // Fewer bytes than a header: a start with the magic byte, or no resync skip, waits for more
    // bytes; otherwise the skip moves past bytes that cannot begin a header.
    if (s.size() < kCDCHeaderSize) {
      const auto skip = CDCResyncSkip(s);
      if (static_cast<std::uint8_t>(s[0]) == kCDCMagicByte || skip == 0) break;
      pos += skip;
      continue;
    }
    const auto h = ParseCDCHeader(wire_bytes::AsBytes(s));
    // A header that fails validation or claims more than kMaxBlockSize is passed over by the
    // resync distance and counted as a resync.
    if (!IsValidCDCHeader(*h) || h->Size > kMaxBlockSize) {
      const std::size_t skip = CDCResyncSkip(s);
      log::Error(FLogId, "### NetworkDevice CDC-Header-Block has bad format: ignore=" +
                       BytesToHex(s.substr(0, std::min<std::size_t>(skip, 64))) + " bad header=" + CDCHeaderDump(*h));
      FDevice.Counters().AddReSync();
      pos += skip;
      continue;
    }
    // An incomplete block stays in FPending from pos on and is completed by the next Feed.
    if (s.size() < kCDCHeaderSize + h->Size) {
      if (FDevice.LowLevelLog())
        log::Info(FLogId, "### NetworkDevice: too less data received, Length=" + std::to_string(s.size()) + " -> remaining data");
      break;
    }
    const std::string block(s.substr(0, kCDCHeaderSize + h->Size));
    pos += block.size();
    // A block that ColdfireBlock rejects as repeated after a reconnect is consumed, but its data
    // is not used.
    if (!ColdfireBlock(*h)) continue;
    const auto valid = CDCValidBytes(*h, wire_bytes::AsBytes(block).subspan(kCDCHeaderSize));
    // A header equal to the last one is the same block again. It is consumed and reported to the
    // device, but not written.
    if (FLastBlock && *FLastBlock == *h) {
      log::Error(FLogId, "### NetworkDevice: received same block -> ignore it");
      FDevice.RepeatedBlockSeen();
      continue;
    }
    // FLastBlock is set for each new header, including one with no valid data, so the repeat test
    // always compares against the last distinct header.
    FLastBlock = *h;
    if (valid.empty()) continue;
    Received();
    const std::string_view data = wire_bytes::AsText(valid);
    const bool tools = CDCHasFlag(*h, kCDCFlagToolsData);
    // Until the device's start state is known, ordinary data is checked for time stamps.
    if (!tools && FDevice.DeviceStartState() == ds_unknown) FDevice.CheckTimeStampBytes(std::string(data));
    if (tools) {
      if (!FDevice.ToolsBuffer().WriteAnsiString(data)) log::Error(FLogId, ".ServerExecute tools buffer full");
      // A tools block of exactly kConnectedUsersBlockSize answers a pending connected-users
      // request once; it is also written to the receive buffer as a 7030 frame.
      if (FReadConnectedUsers && data.size() == kConnectedUsersBlockSize) {
        FReadConnectedUsers = false;
        Write(wire_bytes::AsText(Build7030Frame(valid)));
      }
    } else if (FIgnoreDataUntilStreamInterrupted) {
      // While ignoring until the stream is interrupted, the data is dropped and the buffer only
      // notes that data was ignored.
      FDevice.ReceiveBuffer().SetReceivedDataIgnored();
    } else {
      Write(data);
      FDevice.Recording().Save(data.data(), data.size());
    }
  }
  // Only consumed bytes are erased; an unfinished block stays at the front.
  FPending.erase(0, pos);
}

// The header's bookkeeping before its data: user, the card's backlog, continuity, flags.
// false: the block repeats one taken before a reconnect and is dropped whole.
bool TVQ_NetworkStream::ColdfireBlock(const TCDCHeader& h) {
  const std::uint8_t user = CDCUserNumber(h, false);
  if (user != FDevice.UserID()) FDevice.SetCFUserID(user);
  FDevice.SetDeviceBufferAmount(static_cast<std::int32_t>(CDCPendingBytes(h)));
  const std::uint32_t r = h.ReadPtr & 0x300FFFFF;
  // The check runs once per CheckContinuity, because the exchange clears it, and only after an
  // earlier block. Example: stored address 0x1000 and ByteCount 0x200 → read pointer 0x1200
  // continues the stream, 0x1000 is a repeat, anything else is a loss.
  if (FCheckContinuity.exchange(false) && FLastBlock) {
    const std::uint32_t last = FDevice.PeerRepeatAddr();
    if (r != last + h.ByteCount) {
      if (r == last) {
        log::Info(FLogId, "### NetworkDevice: block repeated after the reconnect -> ignore it");
        return false;
      }
      // A loss empties the receive buffer; unless the card reports its own buffer cleared, the
      // receive buffer also notes ignored data.
      FDevice.DataLost(CDCRestartIndication(h) ? "Data lost! Device restarted" : "Data lost! Data transfer restarted");
      FDevice.ReceiveBuffer().Clear();
      if (!CDCHasFlag(h, kCDCFlagBufferCleared)) FDevice.ReceiveBuffer().SetReceivedDataIgnored();
    }
  }
  // A repeated header keeps the stored address and returns before the flags, so they are not
  // applied twice.
  if (!(FLastBlock && *FLastBlock == h)) FDevice.SetPeerRepeatAddr(r);
  if (FLastBlock && *FLastBlock == h) return true;
  // The card cleared its buffer: the stream starts afresh, and any ignoring until interrupted
  // ends.
  if (CDCHasFlag(h, kCDCFlagBufferCleared)) {
    FDevice.ReceiveBuffer().Clear();
    FIgnoreDataUntilStreamInterrupted = false;
    FDevice.ReceiveBuffer().SetReceivedDataIgnored();
  }
  if (CDCHasFlag(h, kCDCFlagChannelSelection)) {
    // A channel selection becomes a 7021 frame placed ahead of the buffered data and recorded like
    // data.
    const auto frame = Build7021Frame(CDCChannelMask(h));
    Write(wire_bytes::AsText(frame), true);
    FDevice.Recording().Save(frame.data(), frame.size());
  }
  return true;
}

void TVQ_NetworkStream::EspReports() {
  std::size_t pos = 0;
  while (pos < FPending.size()) {
    const std::string_view s = std::string_view(FPending).substr(pos);
    const TTransmitScan scan = ScanTransmitReport(wire_bytes::AsBytes(s));
    // An incomplete report waits in FPending for the next Feed.
    if (scan.Status == TTransmitScanStatus::tsNeedMore) break;
    if (scan.Status == TTransmitScanStatus::tsSkip) {
      log::Error(FLogId, std::string("### NetworkDevice: TransmitReport ") + (FFirstReceive ? "first receive " : "") +
                       "Magic missing " + BytesToHex(s.substr(0, std::min<std::size_t>(scan.Skip, 32))));
      // After the first receive, skipped bytes set FFormatError, so the next accepted report is
      // preceded by a read error report.
      if (!FFirstReceive) FFormatError = true;
      pos += scan.Skip;
      continue;
    }
    const std::string report(s.substr(0, scan.Length));
    const auto h = *ParseTransmitReportHeader(wire_bytes::AsBytes(report));
    const std::uint32_t ptr = BufferPtr(h) & kAddressMask;
    const std::uint32_t next = NextBufferPtr(h, kAddressMask);
    // A report across the end of the card's buffer that holds a second magic is the tail
    // of a cut report followed by a whole one.
    if (next < ptr) {
      if (const auto second = FindTransmitMagic(wire_bytes::AsBytes(report), 1)) {
        log::Info(FLogId, "NetworkDevice TransmitReport on buffer limit contains second magic at position " +
                        std::to_string(*second));
        // Resumes at the second magic, so the whole report behind it is parsed on the next pass.
        pos += *second;
        continue;
      }
    }
    pos += report.size();
    // Behind the expected place: a report the card sends again (half the buffer window is
    // the most a card can repeat, anything further ahead is a loss).
    if (FExpectedPtr && ptr != *FExpectedPtr && ((ptr - *FExpectedPtr) & kAddressMask) > kAddressMask / 2) {
      log::Error(FLogId, "### NetworkDevice: TransmitReport repeated, BufferPtr=" + std::to_string(ptr) +
                       " expected=" + std::to_string(*FExpectedPtr) + " -> ignore it");
      continue;
    }
    // Set only for accepted reports; the next report is expected where this one ends.
    FExpectedPtr = next;
    Received();
    if (FFormatError) {
      FFormatError = false;
      // The read error report is written before this report is routed.
      Write(wire_bytes::AsText(Build7F21TransmitReport(kReadErrorText)));
    }
    // A status report for a cleared buffer ends ignoring until interrupted.
    if (h.Type == ttStatus && h.FPGA == kStatusBufferCleared) FIgnoreDataUntilStreamInterrupted = false;
    FRouter.Route(report, h, FDevice.Opt7019());
    FConfirmations.Confirm(h);
  }
  FPending.erase(0, pos);
}

}  // namespace vq
