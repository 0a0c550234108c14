/*
 * Sends one block to a network card over a TCP connection of its own, in three calls. Start
 * connects to the management port, sends the BLOCK request and keeps the connection only when
 * ClassifyBlockStartAnswer accepts the answer. Continue writes the block's bytes on that
 * connection and adds them to FSum. Stop reads the card's final line and drops the connection. A
 * failed Continue or any Stop also drops it, so later Continue or Stop calls fail until Start
 * succeeds again.
 */
#include "transport/network/network_block_transfer.hpp"

#include "foundation/text_format.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"

namespace vq {

TVQ_NetworkBlockTransfer::TVQ_NetworkBlockTransfer(int connectMs, int answerMs, std::size_t maxAnswer)
    : FConnectMs(connectMs), FAnswerMs(answerMs), FMaxAnswer(maxAnswer) {}

TVQ_NetworkBlockTransfer::~TVQ_NetworkBlockTransfer() {
  // An unfinished transfer's connection is closed explicitly when the object goes.
  if (FConnection) FConnection->Close();
}

void TVQ_NetworkBlockTransfer::Reset() {
  FSum = 0;
  // Unlike the destructor, Reset only destroys the connection object without calling Close on it
  // first.
  if (FConnection) FConnection.reset();
}

TVQ_NetworkBlockTransfer::TResult TVQ_NetworkBlockTransfer::Start(const std::string& host, std::uint16_t port,
                                                                  const TNetworkAddress& server, std::uint32_t len,
                                                                  std::uint32_t addr, bool crypted,
                                                                  std::string& exchanged) {
  const std::string request = BuildNetworkBlockStart(crypted, server, len, addr);
  const std::string text = NetworkBlockStartText(crypted, server, len, addr);
  const std::string failed = "BlockTransferStart (" + std::to_string(len) + " " + std::to_string(addr) + ") failed: ";
  std::unique_ptr<platform::TcpConnection> c;
  // The connection stays local until the answer is accepted, so any failed Start leaves
  // FConnection untouched and closes its own connection on return.
  if (const int e = platform::ConnectTcp(host, port, FConnectMs, c); e != 0)
    return {VQ_Err_ConnectFailed, failed + OneLine(platform::SystemErrorText(e))};
  std::string answer;
  int e = c->WriteAll(request.data(), request.size(), FAnswerMs);
  if (e == 0) {
    e = c->ReadLine(answer, FMaxAnswer, FAnswerMs);
    // A read time-out is not an error here: the empty answer goes on to ClassifyBlockStartAnswer
    // like any other.
    if (e == platform::syserr::kSocketTimedOut) e = 0;
  }
  if (e != 0) {
    return {VQ_Err_RequestFailed, failed + (e == platform::syserr::kConnectionClosed
                                                ? std::string("TCP connection closed")
                                                : OneLine(platform::SystemErrorText(e)))};
  }
  // Set only once a write and read (or a read time-out) went through, so the caller logs nothing
  // for a request that failed on the wire.
  exchanged = text + " -> " + answer;
  const TNetworkVerdict v = ClassifyBlockStartAnswer(answer, text);
  if (!v.Ok) return {v.Code, v.Message};
  // Only a Start that succeeds replaces FConnection; a connection left by an earlier Start is
  // destroyed by this move.
  FConnection = std::move(c);
  return {};
}

TVQ_NetworkBlockTransfer::TResult TVQ_NetworkBlockTransfer::Continue(const std::string& bytes) {
  if (!FConnection) return {VQ_Err_BadFormat, "Can not continue block transfer: not connected to device"};
  if (const int e = FConnection->WriteAll(bytes.data(), bytes.size(), FAnswerMs); e != 0) {
    // The connection is dropped on a failed write, so the block cannot be continued from a partial
    // state.
    FConnection.reset();
    return {VQ_Err_RequestFailed, e == platform::syserr::kConnectionReset || e == platform::syserr::kConnectionClosed
                                      ? std::string("BlockTransferContinue failed: Peer closed TCP connection")
                                      : "BlockTransferContinue failed: " + OneLine(platform::SystemErrorText(e))};
  }
  // Only bytes whose WriteAll succeeded are counted; Reset sets the count back to 0.
  FSum += static_cast<std::uint32_t>(bytes.size());
  return {};
}

TVQ_NetworkBlockTransfer::TResult TVQ_NetworkBlockTransfer::Stop() {
  if (!FConnection) return {VQ_Err_RequestFailed, "Blocktransfer unexpected closed connection"};
  std::string answer;
  const int e = FConnection->ReadLine(answer, FMaxAnswer, FAnswerMs);
  // The connection is dropped whatever the read gave: one Stop ends the block.
  FConnection.reset();
  if (e != 0 && e != platform::syserr::kSocketTimedOut)
    return {VQ_Err_RequestFailed, "Blocktransfer unexpected closed connection"};
  if (answer == "ok") return {};
  // An empty answer here comes from a read time-out (or a card that sent an empty line), and is
  // reported as a time-out; any other text is a refusal.
  if (answer.empty()) return {VQ_Err_RequestTimeout, "Blocktransfer timed out"};
  return {VQ_Err_RequestDenied, "Blocktransfer denied: " + answer};
}

}  // namespace vq
