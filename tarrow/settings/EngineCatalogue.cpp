/*
 * Holds a fixed table of the values --engine takes and turns it into text for people.
 * engineNameList joins the names, and engineHelpText walks the table with needLine laying out one
 * need at a time, so a row added to the table turns up in both texts. The closing part of the help
 * is fixed text that the table does not feed. shownEngineValue stands apart: it makes a value
 * typed by the user fit to print.
 */
#include "EngineCatalogue.h"

namespace {

using Kind = EngineNeed::Kind;

// The scripts a translation engine starts, and the interpreter they run in.
std::vector<EngineNeed> translationNeeds(const char* interpreter, const char* script) {
  // The two names are stored as pointers, not copied, so a caller has to pass string literals or
  // other text that lives as long as the table.
  return {
      {Kind::kOption, "translate_to", "the language written to the access code (required)"},
      {Kind::kOption, "translate_from", "the language of the captions on translate_decode_608_service (en)"},
      {Kind::kVariable, interpreter, "the interpreter of the translation script"},
      {Kind::kVariable, script, "the translation script (relative paths: from tarrow's folder)"},
  };
}

// Filled during static initialisation, so another file's static initialiser must not call the
// functions below: the order between files is not fixed and the table may still be empty. Each row
// reads name, service, needs. A kSecret has to carry the lower-case option name, because needLine
// derives the variable from it; a kVariable is spelt exactly as in the environment.
const std::vector<EngineEntry> kEngines = {
    {"watson",
     "IBM Watson Speech to Text (the engine when --engine is not given)",
     {
         {Kind::kSecret, "tulo_watson_secret_key", "the service's API key"},
         {Kind::kVariable, "TULO_WATSON_URI_BASE",
          "the speech service: host and instance, e.g. "
          "api.us-south.speech-to-text.watson.cloud.ibm.com/instances/ID"},
         {Kind::kVariable, "TULO_WATSON_TOKEN_HOST", "the token service's host, e.g. iam.cloud.ibm.com"},
         {Kind::kOption, "base_model", "the model, e.g. en-US_Multimedia (the default), en-GB_Telephony, en-US"},
         {Kind::kOption, "custom_model", "a custom language model, weighted by customization_weight"},
     }},
    {"speechmatics",
     "Speechmatics real-time: on premises (sm_type vm or container) or hosted (sm_type saas)",
     {
         {Kind::kOption, "sm_type", "vm (default), container or saas"},
         {Kind::kOption, "sm_ip",
          "vm, container: the server's host[:port] (ws://); saas: the hosted address without wss://, "
          "e.g. eu2.rt.speechmatics.com/v2"},
         {Kind::kSecret, "tulo_speechmatics_saas_access_token", "saas only: the API key"},
         {Kind::kOption, "base_model", "the language pack, e.g. en, en-GB, es (en)"},
     }},
    {"amazon-transcribe",
     "Amazon Transcribe streaming",
     {
         {Kind::kSecret, "tulo_amazon_access_key_id", "the IAM access key id"},
         {Kind::kSecret, "tulo_amazon_secret_access_key", "its secret access key"},
         {Kind::kSecret, "tulo_amazon_session_token",
          "temporary credentials only (SSO, an assumed role): their session token"},
         {Kind::kVariable, "TULO_AMAZON_TRANSCRIBE_REGION", "the region, e.g. eu-west-2 (us-east-1)"},
         {Kind::kVariable, "TULO_AMAZON_TRANSCRIBE_HOST",
          "another streaming host, e.g. a private endpoint (transcribestreaming.REGION.amazonaws.com)"},
         {Kind::kVariable, "TULO_AMAZON_TRANSCRIBE_PORT", "the streaming host's port (8443)"},
         {Kind::kOption, "base_model", "the language code, e.g. en-US (en-US)"},
         {Kind::kOption, "custom_model", "a custom vocabulary"},
     }},
    {"rev",
     "Rev.ai streaming",
     {
         {Kind::kSecret, "tulo_rev_access_token", "the access token"},
         {Kind::kVariable, "TULO_REV_STREAMING_HOST", "the streaming host, e.g. api.rev.ai"},
         {Kind::kOption, "custom_model", "a custom vocabulary id"},
     }},
    {"assemblyai",
     "AssemblyAI streaming",
     {
         {Kind::kSecret, "tulo_assemblyai_access_token", "the API key"},
         {Kind::kVariable, "TULO_ASSEMBLYAI_REALTIME_HOST", "the streaming host, e.g. streaming.assemblyai.com"},
         {Kind::kOption, "base_model", "the language, e.g. en-US"},
     }},
    {"microsoft",
     "Microsoft Azure speech, through the vendor's JavaScript speech SDK "
     "(microsoft-cognitiveservices-speech-sdk, installed with tarrow) in a nodejs child",
     {
         {Kind::kSecret, "tulo_microsoft_subscription_key", "the resource's key"},
         {Kind::kVariable, "TULO_MICROSOFT_SPEECH_HOST", "the region's speech host, e.g. "
                                                         "westeurope.stt.speech.microsoft.com"},
         {Kind::kOption, "base_model", "the language, e.g. en-US (en-US)"},
         {Kind::kVariable, "MICROSOFT_SPEECH_NODE_INTERPRETER", "another nodejs, e.g. /usr/local/bin/node (/usr/bin/node)"},
         {Kind::kVariable, "MICROSOFT_SPEECH_NODE_SCRIPT",
          "another child script (../share/voro/speechsdk/ms_speech_child.js from tarrow's folder)"},
     }},
    {"google-translate", "translates the captions already in the programme with Google Translate",
     translationNeeds("GOOGLE_TRANSLATE_PYTHON_INTERPRETER", "GOOGLE_TRANSLATE_PYTHON_SCRIPT")},
    {"deepl-translate", "translates the captions already in the programme with DeepL (context, tone)",
     translationNeeds("DEEPL_TRANSLATE_PYTHON_INTERPRETER", "DEEPL_TRANSLATE_PYTHON_SCRIPT")},
    {"microsoft-translate", "translates the captions already in the programme with Microsoft Translator",
     translationNeeds("MICROSOFT_TRANSLATE_PYTHON_INTERPRETER", "MICROSOFT_TRANSLATE_PYTHON_SCRIPT")},
};

// Changes just the ASCII letters a to z, whatever the locale, so underscores and digits stay:
// tulo_rev_access_token gives TULO_REV_ACCESS_TOKEN.
std::string upperCase(const char* name) {
  std::string s = name;
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Gives two lines: where the setting goes, indented by six, and what it is, indented by ten. The
// secret tulo_rev_access_token starts with "tulo_rev_access_token (INI file) or
// $TULO_REV_ACCESS_TOKEN".
std::string needLine(const EngineNeed& need) {
  std::string where;
  // There is no default case: a kind added to the enum needs its own branch, or where stays empty
  // and the first line is blank.
  switch (need.kind) {
    case Kind::kSecret:
      where = std::string(need.name) + " (INI file) or $" + upperCase(need.name);
      break;
    case Kind::kVariable:
      where = std::string("$") + need.name;
      break;
    case Kind::kOption:
      where = std::string("--") + need.name;
      break;
  }
  return "      " + where + "\n          " + need.what + "\n";
}

}  // namespace

const std::vector<EngineEntry>& engineCatalogue() { return kEngines; }

std::string engineNameList() {
  std::string list;
  // The separator goes before each name but the first, so nothing trails at the end. The
  // std::string around e.engine is needed: two plain pointers cannot be added.
  for (const auto& e : kEngines) list += (list.empty() ? "" : ", ") + std::string(e.engine);
  return list;
}

std::string engineHelpText() {
  std::string text =
      "Engines (--engine), with the settings and environment variables each needs. A key is\n"
      "read from its option (best in the INI file, mode 0600) or else from the environment\n"
      "variable of the same name in upper case; hosts come from the environment only:\n";
  for (const auto& e : kEngines) {
    text += "  " + std::string(e.engine) + ": " + e.service + "\n";
    for (const auto& need : e.needs) text += needLine(need);
  }
  // Written by hand, so a renamed image, speech or caption service setting has to be changed here
  // too.
  text +=
      "Video stills (--vision_positioning, --vision_learning) go to Amazon Rekognition;\n"
      "either option without its key pair or host ends the start-up with status 1:\n"
      "      tulo_amazon_rekognition_access_key_id, tulo_amazon_rekognition_secret_access_key\n"
      "          its key pair (INI file, or the variables of the same names in upper case)\n"
      "      tulo_amazon_rekognition_session_token\n"
      "          with temporary credentials only (single sign-on, an assumed role)\n"
      "      $TULO_AMAZON_REKOGNITION_HOST, $TULO_AMAZON_REKOGNITION_REGION\n"
      "          its host[:port] and region (us-east-1 when unset), e.g.\n"
      "          rekognition.eu-west-2.amazonaws.com and eu-west-2\n"
      "Spoken translations (--tts_engine) run a script:\n"
      "      $GOOGLE_TTS_PYTHON_SCRIPT, in $GOOGLE_TRANSLATE_PYTHON_INTERPRETER\n"
      "The caption service: --vorouser is the captioner account's user name, --voroco its\n"
      "company, --voropass its password (INI file), --server the connection server, whose\n"
      "public key the working folder holds as pub.key; a TLS certificate of the connection\n"
      "server is checked against the system's authorities (or those $SSL_CERT_FILE names).\n";
  return text;
}

std::string shownEngineValue(const std::string& value) {
  constexpr size_t kShown = 40;
  std::string shown;
  for (size_t i = 0; i < value.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    shown += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  // Marks a cut: a value of 40 bytes is shown whole, one of 41 as its first 40 and the dots, 43
  // characters in all.
  if (value.size() > kShown) shown += "...";
  return shown;
}
