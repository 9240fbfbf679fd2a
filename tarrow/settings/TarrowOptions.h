#pragma once
// Every setting of the engine: the command line first, then the INI file
// named by `conffile` (which fills only what the command line left at its
// default). Parsed once at start-up into a TarrowOptions record that the
// start-up steps and the settings builders read for the rest of the run.
//
// Parsing is pure apart from reading the INI file: it prints nothing and
// ends nothing; the caller reports the outcome. No secret value ever appears
// in an outcome's texts.

#include <optional>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>

#include "DroverSocket.h"

// Default of the `server` option: the caption service's public connection server.
inline constexpr const char* kDefaultVoroServer = "cs.voro-captions.net";
// Default of the `sm_ip` option: the usual address of an on-site recognition appliance.
inline constexpr const char* kDefaultSpeechmaticsAddress = "192.168.1.200";

// One field per option, named as the option. An option without a default is
// an empty std::optional when it was given nowhere; a switch is false unless
// given; a list is empty unless given.
struct TarrowOptions {
  // CLI Options
  bool help = false;
  bool version = false;
  std::optional<std::string> conffile;
  std::optional<std::string> statusfile;  // accepted, never read
  std::string statussocket = DroverSocket::kDefaultSocketPath;

  // Caption Style Options
  unsigned num_rows = 3;
  unsigned base_row = 15;
  unsigned col_indent = 0;
  unsigned col_width = 32;
  unsigned cc_service = 1;
  bool all_caps = false;
  bool vision_positioning = false;
  bool vision_learning = false;
  bool erase_screen = false;
  bool use_newfor = false;
  std::string teletext_page;
  std::string display_style = "rollup";

  // Voro Options
  std::optional<std::string> voroco;
  std::optional<std::string> vorouser;
  std::optional<std::string> voropass;
  std::optional<std::string> voroaccesscode;
  std::string server = kDefaultVoroServer;

  // Logging Options
  bool debug = false;
  std::string logdir = "./live_asr_logs";
  std::string logprefix = "tulo";
  std::string archiveprefix = "tulo";

  // ASR Options
  std::optional<std::string> custom_model;
  double customization_weight = 0.3;
  std::optional<std::string> base_model;
  int timeout = 600;
  std::optional<std::string> engine;
  std::optional<std::string> acoustic_model;
  bool profanity_filter = true;
  std::optional<std::string> substitution_map;
  bool audio_events = false;
  bool music_events = true;
  bool applause_events = true;
  bool laughter_events = true;

  // Speechmatics Options
  bool disfluency_filter = true;
  std::string domain_lang;
  std::string sm_ip = kDefaultSpeechmaticsAddress;
  std::string sm_type = "vm";
  double max_delay = 3.5;
  std::string max_delay_mode = "flexible";
  std::optional<std::string> additional_vocab;
  bool sm_diarization = false;
  std::string sm_diarization_version = "speaker";
  std::string diarization_style = "CHEVRON_NEWLINE";
  double speaker_change_sensitivity = 0.4;
  double punctuation_sensitivity = 0.5;
  bool sm_enhanced = false;
  bool sm_confidence_log = false;
  // The AssemblyAI streaming model; unset: the one for the base model's
  // language.
  std::optional<std::string> assemblyai_speech_model;

  // Translation Options
  std::string translate_from = "en";
  std::optional<std::string> translate_to;
  unsigned translate_decode_608_service = 1;
  std::optional<std::string> no_translate_map;
  bool context = true;
  std::string tone = "formal";
  std::optional<std::string> tts_engine;
  std::string glossary_id;

  // Secret Key Options
  std::optional<std::string> tulo_amazon_access_key_id;
  std::optional<std::string> tulo_amazon_secret_access_key;
  std::optional<std::string> tulo_amazon_session_token;
  std::optional<std::string> tulo_amazon_rekognition_access_key_id;
  std::optional<std::string> tulo_amazon_rekognition_secret_access_key;
  std::optional<std::string> tulo_amazon_rekognition_session_token;
  std::optional<std::string> tulo_microsoft_subscription_key;
  std::optional<std::string> tulo_watson_secret_key;
  std::optional<std::string> tulo_rev_access_token;
  std::optional<std::string> tulo_assemblyai_access_token;
  std::optional<std::string> tulo_speechmatics_saas_access_token;

  // Multiple Audio Channel Options
  unsigned num_channels_audio = 1;
  std::vector<std::string> speaker_label;
  bool speaker_color_mode = false;
  std::vector<unsigned> speaker_color;
};

// The nine groups; each binds its options to the fields of `target`, which
// must outlive the description.
boost::program_options::options_description get_cli_options(TarrowOptions& target);
boost::program_options::options_description get_cc_options(TarrowOptions& target);
boost::program_options::options_description get_voro_options(TarrowOptions& target);
boost::program_options::options_description get_logging_options(TarrowOptions& target);
boost::program_options::options_description get_asr_options(TarrowOptions& target);
boost::program_options::options_description get_speechmatics_options(TarrowOptions& target);
boost::program_options::options_description get_translate_options(TarrowOptions& target);
boost::program_options::options_description get_secrets_options(TarrowOptions& target);
boost::program_options::options_description get_multichannel_options(TarrowOptions& target);

struct OptionsOutcome {
  enum class Action {
    kRun,      // options read: start the engine
    kHelp,     // print helpText on standard output, end with status 0
    kVersion,  // end with status 0
    kError,    // print errorText on standard error, end with status 1
  };
  Action action = Action::kRun;
  TarrowOptions options;
  std::string helpText;
  std::string errorText;  // one line, ending in "\n"
  // The error is the command line's own (not the INI file's): the usage
  // line follows it.
  bool commandLineError = false;
  // The INI file whose values were merged, when there was one.
  std::optional<std::string> loadedFrom;
  // Lines for the main log once it runs (each ends in "\n"): secrets given
  // where other local users can read them.
  std::vector<std::string> warnings;
};

// The command line (argv[0] is the program), then the INI file. `help` and
// `version` are answered from the command line alone, so a bad INI file does
// not stop them.
[[nodiscard]] OptionsOutcome parseTarrowOptions(int argc, const char* const argv[]);

// The whole option description as --help prints it (without the final new line).
[[nodiscard]] std::string tarrowOptionsDescription();

// True for the options whose values are secrets (the password and the
// recognisers' and image service's keys).
[[nodiscard]] bool isSecretOption(const std::string& name);
