#include "TarrowGlobals.h"

namespace {

// Made on first use and never destroyed: threads of the client library and
// the log writers may still run while the process ends.
boost::asio::io_context& makeIoContext() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

RotatingLog& makeMainLog() {
  static auto* log = new RotatingLog;
  return *log;
}

}  // namespace

boost::asio::io_context& boostIOS = makeIoContext();
RotatingLog& rlog = makeMainLog();
std::shared_ptr<RotatingLog> prArchiveLog;
std::unique_ptr<TarrowEngine> pTarrow;

std::string TULO_AMAZON_ACCESS_KEY_ID;
std::string TULO_AMAZON_SECRET_ACCESS_KEY;
std::string TULO_AMAZON_SESSION_TOKEN;
std::string TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID;
std::string TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY;
std::string TULO_AMAZON_REKOGNITION_SESSION_TOKEN;
std::string TULO_WATSON_SECRET_KEY;
std::string TULO_MICROSOFT_SUBSCRIPTION_KEY;
std::string TULO_REV_ACCESS_TOKEN;
std::string TULO_ASSEMBLYAI_ACCESS_TOKEN;
std::string TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN;
