#pragma once
// The engine's process-wide objects. All are made before main runs and none
// is ever destroyed: the process ends in exit_program_now (ExitPath.h),
// which stops the log writers itself.

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "RotatingLog.h"
#include "TarrowEngine.h"

inline constexpr const char* kTarrowVersion = "9.7.1";

// The engine's one I/O context; only the main thread runs it.
extern boost::asio::io_context& boostIOS;
// The main log; the client library's log sink once start-up has set it up.
extern RotatingLog& rlog;
// The archive of sent captions; empty until start-up sets it up, so users
// test it before every use.
extern std::shared_ptr<RotatingLog> prArchiveLog;
// The engine object; empty until start-up creates it.
extern std::unique_ptr<TarrowEngine> pTarrow;

// Credentials, filled once during start-up and read by the providers.
extern std::string TULO_AMAZON_ACCESS_KEY_ID;
extern std::string TULO_AMAZON_SECRET_ACCESS_KEY;
// Empty unless the Amazon keys are temporary credentials.
extern std::string TULO_AMAZON_SESSION_TOKEN;
extern std::string TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID;
extern std::string TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY;
// Temporary credentials only; empty otherwise.
extern std::string TULO_AMAZON_REKOGNITION_SESSION_TOKEN;
extern std::string TULO_WATSON_SECRET_KEY;
extern std::string TULO_MICROSOFT_SUBSCRIPTION_KEY;
extern std::string TULO_REV_ACCESS_TOKEN;
extern std::string TULO_ASSEMBLYAI_ACCESS_TOKEN;
extern std::string TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN;
