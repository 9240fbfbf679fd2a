// How received bytes reach the dispatchers of VoroConnection, and how a
// session notices that a link has died: the asynchronous reads with their
// 5 s timer, the inbox pass over both links, and the blocking open's loop.
#include <boost/asio/error.hpp>

#include "LogPrint.h"
#include "VoroConnection.h"

namespace VoroAPI {

namespace asio = boost::asio;

bool VoroConnection::BeginAsyncRead() {
  if (_cs.state() >= CsState::kChallengeWait && !_bCSAsyncActive) {
    const unsigned gen = ++_nCSReadGen;
    _bCSAsyncActive = _scConn.StartAsyncReadSignal(Alive([this, gen](const boost::system::error_code& ec, size_t n) {
      if (gen == _nCSReadGen) ProcessInboxAsyncReturnCS(ec, n);
    }));
  }
  if (_rs.state() >= RsState::kTicketAnswerWait && !_bRSAsyncActive) {
    const unsigned gen = ++_nRSReadGen;
    _bRSAsyncActive = _scRelay.StartAsyncReadSignal(Alive([this, gen](const boost::system::error_code& ec, size_t n) {
      if (gen == _nRSReadGen) ProcessInboxAsyncReturnRS(ec, n);
    }));
  }
  if (!_bCSAsyncActive && !_bRSAsyncActive) return false;
  if (!_bTimerActive) {
    boost::system::error_code ignored;
    _asyncSockTimer.expires_from_now(boost::posix_time::seconds(kIOTimerSeconds), ignored);
    _asyncSockTimer.async_wait(Alive([this](const boost::system::error_code& ec) { _asyncIOTimeout(ec); }));
    _bTimerActive = true;
  }
  return true;
}

void VoroConnection::CancelAsyncRead() {
  log->printToLog("TRACE: attempt to cancel async read for CS, RS, and timer\n");
  boost::system::error_code ignored;
  if (_bTimerActive) _asyncSockTimer.cancel(ignored);
  (void)_scConn.CancelAsyncReadSignal();
  (void)_scRelay.CancelAsyncReadSignal();
  ++_nCSReadGen;
  ++_nRSReadGen;
  _bTimerActive = _bCSAsyncActive = _bRSAsyncActive = false;
}

void VoroConnection::ProcessInboxAsyncReturnCS(const boost::system::error_code& ec, size_t nBytes) {
  _bCSAsyncActive = false;
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    ProcessInboxAsyncReturn(_scConn, nBytes);
    return;
  }
  log->printToLog("WARNING: async read error on cs - %s\n", ec.message().c_str());
  _scConn.CloseConnection();
  log->printToLog("TRACE: Connection fully cleaned up\n");
  ConnectionBroken_CS();
}

void VoroConnection::ProcessInboxAsyncReturnRS(const boost::system::error_code& ec, size_t nBytes) {
  _bRSAsyncActive = false;
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    ProcessInboxAsyncReturn(_scRelay, nBytes);
    return;
  }
  log->printToLog("WARNING: async read error on rs - %s\n", ec.message().c_str());
  _scRelay.CloseConnection();
  ConnectionBroken_RS();
}

void VoroConnection::ProcessInboxAsyncReturn(ServerConnection& link, size_t nBytes) {
  if (!link.AddAsyncDataToBuffer(nBytes)) {
    // More than the frame reader holds: the stream cannot be trusted further.
    log->printToLog("WARNING: received bytes overflow the frame reader, closing the link\n");
    link.CloseConnection();
    if (&link == &_scConn) {
      ConnectionBroken_CS();
    } else {
      ConnectionBroken_RS();
    }
    return;
  }
  RunAsyncInboxPass();
}

void VoroConnection::RunAsyncInboxPass() {
  try {
    (void)ProcessInboxInternal();
  } catch (VoroException& e) {
    if (_bInBlockingLoop) throw;
    // Asynchronous looping: nobody above us to catch it but run(). The
    // session is still up, so it goes on reading: what the failed pass
    // left in the buffers gets a pass of its own.
    // Audio without a player (a client that plays none) is no fault of the session.
    log->printToLog("%s: %s\n", dynamic_cast<VoroAudioException*>(&e) != nullptr ? "INFO" : "ERROR", e.what());
    ReportConnectionError(e);
    if (_scConn.HasData() || _scRelay.HasData()) {
      Post([this] { RunAsyncInboxPass(); });
      return;
    }
  }
  if (_bAutoAsyncLooping) (void)BeginAsyncRead();
}

int VoroConnection::ProcessInboxInternal() {
  int nCount = 0;
  DavAde::NetMessage msg;
  try {
    int nCS = 0;
    while (_scConn.HasData()) {
      if (_scConn.RecvNetMsg(msg)) {
        ProcessCSMessage(msg);
        ++nCS;
      }
    }
    if (nCS == 0) (void)_scConn.CheckHeartbeat();
    nCount += nCS;
  } catch (const VoroBrokenConnectionException&) {
    log->printToLog("WARNING: CS connection broken!\n");
    ConnectionBroken_CS();
  } catch (const VoroNoConnectionException&) {
    log->printToLog("Warning: caught failed attempt to send message through to CS while not connected\n");
    ConnectionBroken_CS();
  } catch (const VoroIdleTimeoutException&) {
    _scConn.CloseConnection();
    ConnectionBroken_CS();
  } catch (const VoroInvalidKeyException&) {
    log->printToLog("ERROR: Didn't have pub.key file!\n");
    CloseCSLink(CsEvent::kLost);
    // A recovery tries again later: the next attempt reads the key file anew.
    if (_recovery.Recovering()) ScheduleResume();
    throw;
  }
  try {
    if (_cs.state() == CsState::kActive && _rs.state() == RsState::kStart && !ValidTicket() &&
        !_relayTicketRequestPending) {
      RequestNewConnectionTickets();
    }
    int nRS = 0;
    while (_scRelay.HasData()) {
      if (_scRelay.RecvNetMsg(msg)) {
        ProcessRSMessage(msg);
        ++nRS;
      }
    }
    if (nRS == 0) (void)_scRelay.CheckHeartbeat();
    nCount += nRS;
  } catch (const VoroBrokenConnectionException&) {
    log->printToLog("WARNING : Relay connection broken!\n");
    ConnectionBroken_RS();
  } catch (const VoroNoConnectionException&) {
    log->printToLog("WARNING: caught attempt to send messages to relay while no connection is active\n");
    ConnectionBroken_RS();
  } catch (const VoroIdleTimeoutException&) {
    log->printToLog("WARNING : Relay connection heartbeat lost!\n");
    ConnectionBroken_RS();
  }
  _msgCounter += nCount;
  return nCount;
}

void VoroConnection::_asyncIOTimeout(const boost::system::error_code& ec) {
  _bTimerActive = false;
  if (ec == asio::error::operation_aborted) return;
  try {
    if (!_scConn.HasData()) (void)_scConn.CheckHeartbeat();
  } catch (const VoroIdleTimeoutException&) {
    log->printToLog("TRACE: I/O timeout, dropping authentication server connection\n");
    _scConn.CloseConnection();
    ConnectionBroken_CS();
  }
  try {
    if (!_scRelay.HasData()) (void)_scRelay.CheckHeartbeat();
  } catch (const VoroIdleTimeoutException&) {
    log->printToLog("WARNING: I/O timeout, relay connection heartbeat lost!\n");
    _scRelay.CloseConnection();
    ConnectionBroken_RS();
  }
  if (!_bCSAsyncActive && !_bRSAsyncActive) return;
  if (_bTimerActive) return;  // a loss hook re-armed it already
  boost::system::error_code ignored;
  _asyncSockTimer.expires_from_now(boost::posix_time::seconds(kIOTimerSeconds), ignored);
  _asyncSockTimer.async_wait(Alive([this](const boost::system::error_code& e) { _asyncIOTimeout(e); }));
  _bTimerActive = true;
}

void VoroConnection::OnLinkLost(ServerConnection& link) {
  // Called from inside the link's write completion: act once it has returned.
  Post([this, pLink = &link] {
    if (pLink == &_scConn) {
      if (_cs.state() != CsState::kStart) ConnectionBroken_CS();
    } else if (_rs.state() != RsState::kStart) {
      ConnectionBroken_RS();
    }
  });
}

void VoroConnection::BlockingConnectionLoop() {
  log->printToLog("blocking connection...\n");
  const bool bWasLooping = _bAutoAsyncLooping;
  SetAutoAsyncLooping(false);
  const bool bWasInLoop = _bInBlockingLoop;
  _bInBlockingLoop = true;
  const auto deadline = std::chrono::steady_clock::now() + _tdBlockingOpen;
  auto restore = [&] {
    CancelAsyncRead();
    SetAutoAsyncLooping(bWasLooping);
    _bInBlockingLoop = bWasInLoop;
  };
  try {
    bool bTimedOut = false;
    for (;;) {
      if (_cs.state() == CsState::kActive && _rs.state() == RsState::kActive) break;
      if (!BeginAsyncRead() && _cs.state() != CsState::kConnectPending && _rs.state() != RsState::kConnectPending &&
          !_recovery.Scheduled()) {
        log->printToLog("WARNING: connection attempt has failed, ending\n");
        restore();
        return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        bTimedOut = true;
        break;
      }
      // The I/O context may be the application's: never let it run dry
      // into a stopped state for good.
      if (_ios.stopped()) _ios.restart();
      const size_t nRun = _ios.run_one_for(deadline - now);
      if (nRun == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          bTimedOut = true;
        } else {
          log->printToLog("TRACE: error suspected - boostRet=%zu, error=%s\n", nRun, "out of work");
        }
        break;
      }
    }
    log->printToLog("TRACE: connection done blocking\n");
    restore();
    if (_cs.state() == CsState::kActive && _rs.state() == RsState::kActive) return;
    if (bTimedOut) log->printToLog("WARNING: blocking open passed its deadline, giving up\n");
    // Nothing of the failed attempt goes on in the background.
    DisconnectFromRS();
    DisconnectFromCS();
    VoroIdleTimeoutException e;
    ReportConnectionError(e);
    AfterFailedBlockingOpen();
  } catch (VoroException& e) {
    log->printToLog("WARNING: exception caught in blocking connection\n");
    log->printToLog_str(std::string(e.what()) + "\n");
    restore();
    DisconnectFromRS();
    DisconnectFromCS();
    ReportConnectionError(e);
    AfterFailedBlockingOpen();
  }
}

void VoroConnection::AfterFailedBlockingOpen() {
  // Nested in a recovery's wait, the recovery goes on; an application's
  // own open is over.
  if (_recovery.Recovering()) {
    ScheduleResume();
  } else {
    _recovery.OnGiveUp("the blocking open failed");
  }
}

int VoroConnection::ProcessInbox() {
  if (_bUsingBlockingOpens && !_bInBlockingLoop &&
      (_cs.state() == CsState::kConnectPending || _rs.state() == RsState::kConnectPending)) {
    BlockingConnectionLoop();
  }
  return ProcessInboxInternal();
}

}  // namespace VoroAPI
