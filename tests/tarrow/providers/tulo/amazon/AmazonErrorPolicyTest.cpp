#include <gtest/gtest.h>

#include <string>

#include "AmazonErrorPolicy.h"
#include "DroverSocket.h"

namespace {

struct Case {
  const char* name;
  AmzErrorContext context;
  const char* packet;  // compact JSON of the status packet
  const char* asrStatus;
  int unavailCount;
  bool dropVocabulary;
  int exitCode;
  bool suggest;
  const char* logPiece;  // a line that must be logged ("" for none beyond the first)
};

TEST(AmazonErrorPolicyTest, RowsOfTheErrorTable) {
  const std::string bare = R"({"type":"STATUS"})";
  const Case kCases[] = {
      {"unavailable, first", {"ServiceUnavailableException:{}", 5, "", 0}, R"({"type":"STATUS"})", "", 1, false,
       0, false, "AMZWS: Unavailable Exception!\n"},
      {"unavailable, second", {"ServiceUnavailableException:{}", 5, "", 1}, R"({"type":"STATUS"})", "", 2, false,
       0, false, "Unavailable Exception"},
      {"unavailable, third within minutes of the first: waited out", {"ServiceUnavailableException:{}", 5, "", 2, 7},
       R"({"type":"STATUS"})", "", 3, false, 0, false, "Unavailable Exception"},
      {"unavailable, third 3 minutes on stops with 102", {"ServiceUnavailableException:{}", 5, "", 2, 180},
       R"({"AsrStatus":"Service Unavailable, try later or contact support","ErrorReason":"Service Unavailable",)"
       R"("Track":"Service Unavailable","type":"STATUS"})",
       "", 3, false, 102, true, "Unavailable Exception"},
      {"internal failures in a row: a brief incident is waited out", {"InternalFailureException:x", 0, "", 2, 0},
       R"({"type":"STATUS"})", "", 3, false, 0, false, ""},
      {"internal failure counts as unavailable", {"InternalFailureException:x", 0, "", 2, 200},
       R"({"AsrStatus":"Service Unavailable, try later or contact support","ErrorReason":"Service Unavailable",)"
       R"("Track":"Service Unavailable","type":"STATUS"})",
       "", 3, false, 102, true, ""},
      {"limit within the first hour stops", {"LimitExceededException:x", 3600, "", 0},
       R"({"AsrStatus":"Account load problem","ErrorReason":"Account limits problem","Track":"Account limits problem",)"
       R"("type":"STATUS"})",
       "", 0, false, 0, true, "AMZWS: LimitExceededException: 'LimitExceededException:x'\n"},
      {"limit after an hour refreshes", {"LimitExceededException:x", 3601, "", 0}, R"({"type":"STATUS"})",
       "Refreshing connection", 0, false, 0, false, "AMZWS: asking for a fresh socket after 60 minutes run time.\n"},
      {"unrecognised client", {"UnrecognizedClientException:bad key", 0, "", 0},
       R"({"AsrStatus":"Account permissions problem","ErrorReason":"Account permissions problem",)"
       R"("Track":"Account permissions problem","type":"STATUS"})",
       "", 0, false, 0, true, ""},
      {"bad request, timed out", {"BadRequestException:Your request timed out", 10, "", 0}, R"({"type":"STATUS"})",
       "Provider request failed", 0, false, 0, false, "Audio source timeout"},
      {"bad request, vocabulary not ready", {"BadRequestException:The vocabulary isn't ready", 10, "names", 0},
       R"({"Track":"Model is not currently available","UsingModel":"Model is not currently available",)"
       R"("type":"STATUS"})",
       "Provider request failed", 0, true, 0, false, "it's not ready! Will continue without custom vocabulary"},
      {"bad request, account permissions", {"BadRequestException:check your account permissions", 10, "names", 0},
       R"({"type":"STATUS"})", "Provider request failed", 0, false, 0, false, "Restarting, not dropping model"},
      {"bad request, no vocabulary, 60 s stops", {"BadRequestException:x", 60, "", 0}, R"({"type":"STATUS"})",
       "Provider request failed", 0, false, 0, true, ""},
      {"bad request, no vocabulary, 61 s retries", {"BadRequestException:x", 61, "", 0}, R"({"type":"STATUS"})",
       "Provider request failed", 0, false, 0, false,
       "AMZWS: Bad request exception after 61 seconds runtime. Will try to re-initiate\n"},
      {"bad request with vocabulary drops it", {"BadRequestException:x", 5, "names", 0},
       R"({"Track":"There was an error using model","UsingModel":"There was an error using model","type":"STATUS"})",
       "Provider request failed", 0, true, 0, false, "dropping custom vocabulary from request before re-try"},
      {"delay buildup", {"Delay buildup", 100, "", 0}, R"({"type":"STATUS"})", "Delay  buildup, resyncing", 0, false,
       0, false, ""},
      {"throttling fails over with 101", {"ThrottlingException:slow down", 0, "", 0},
       R"({"AsrStatus":"Account startup throttling, contact support","ErrorReason":"Account startup throttling",)"
       R"("Track":"Account startup throttling","type":"STATUS"})",
       "", 0, false, 101, true, "AMZWS: Throttling exception. Account limits need to be raised!\n"},
      {"invalid signature", {"InvalidSignatureException:sig", 0, "", 0},
       R"({"Track":"InvalidSignatureException","UsingModel":"Invalid Signature, try later or contact support",)"
       R"("type":"STATUS"})",
       "", 0, false, 0, true, "check secret key is correct"},
      {"conflict: another stream took the session", {"ConflictException:busy", 0, "", 1}, R"({"type":"STATUS"})",
       "Stream taken over, reconnecting", 1, false, 0, false, "a new stream took over this session"},
      {"a type not in the table: logged, never fatal", {"SomeNewException:what it said", 0, "", 1},
       R"({"type":"STATUS"})", "Provider Error: SomeNewException:what it said", 1, false, 0, false,
       "an error type not known here"},
      {"broken frame", {"Event Stream validation", 0, "", 0}, R"({"type":"STATUS"})",
       "Provider Error: Event Stream validation", 0, false, 0, false, ""},
      {"first row wins", {"BadRequestException:ThrottlingException", 0, "v", 0},
       R"({"Track":"There was an error using model","UsingModel":"There was an error using model","type":"STATUS"})",
       "Provider request failed", 0, true, 0, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AmzErrorDecision d = decideAmzError(c.context);
    EXPECT_EQ(DroverSocket::compactJson(d.packet->data), c.packet);
    EXPECT_EQ(d.asrStatus, c.asrStatus);
    EXPECT_EQ(d.serviceUnavailCount, c.unavailCount);
    EXPECT_EQ(d.dropVocabulary, c.dropVocabulary);
    EXPECT_EQ(d.exitCode, c.exitCode);
    EXPECT_EQ(d.suggestShutdown, c.suggest);
    ASSERT_FALSE(d.logLines.empty());
    EXPECT_EQ(d.logLines.front(), "AMZWS: connection error message: " + c.context.errorText + "\n");
    std::string all;
    for (const auto& l : d.logLines) {
      EXPECT_EQ(l.back(), '\n');
      all += l;
    }
    EXPECT_NE(all.find(c.logPiece), std::string::npos) << all;
  }
}

TEST(AmazonErrorPolicyTest, StatusTextsNameNoCompany) {
  const char* kTexts[] = {"ServiceUnavailableException", "ThrottlingException", "InvalidSignatureException",
                          "LimitExceededException", "UnrecognizedClientException"};
  for (const char* t : kTexts) {
    SCOPED_TRACE(t);
    const AmzErrorDecision d = decideAmzError({t, 0, "", 5});
    const std::string packet = DroverSocket::compactJson(d.packet->data);
    std::string lines;
    for (const auto& l : d.logLines) lines += l;
    for (const char* name : {"Drovia", "Amazon", "AWS"}) {
      EXPECT_EQ(packet.find(name), std::string::npos) << packet;
      EXPECT_EQ(lines.find(name), std::string::npos) << lines;
    }
  }
}

}  // namespace
