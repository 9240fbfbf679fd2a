/*
 * Turns argv and an optional INI file into one TarrowOptions record. Each option group is a
 * Boost.Program_options description whose entries are tied to the record's fields, so the groups
 * declare names, defaults and help texts, and notifying the variables map fills the record. The
 * command line is stored first; help or version returns at that point, otherwise warnings about
 * secrets are collected and the INI file is merged into the same map. Problems come back in the
 * OptionsOutcome as an action and a text, and the texts of Boost's exceptions pass through
 * safeErrorText first.
 */
#include "TarrowOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "NetUtils.h"

namespace po = boost::program_options;

namespace {

// The password and every key: their values are never echoed, and a warning
// is logged when one comes from the command line.
constexpr std::array<const char*, 12> kSecretOptions = {
    "voropass",
    "tulo_amazon_access_key_id",
    "tulo_amazon_secret_access_key",
    "tulo_amazon_session_token",
    "tulo_amazon_rekognition_access_key_id",
    "tulo_amazon_rekognition_secret_access_key",
    "tulo_amazon_rekognition_session_token",
    "tulo_microsoft_subscription_key",
    "tulo_watson_secret_key",
    "tulo_rev_access_token",
    "tulo_assemblyai_access_token",
    "tulo_speechmatics_saas_access_token",
};

// A value for an option without a default: the field is set only when given.
po::typed_value<std::string>* optionalString(std::optional<std::string>& field) {
  // The field is captured by reference and written when notify runs on the map, so it must still
  // exist then. An option that was not given has no entry in the map, which leaves the field
  // unset. The option description this is added to takes ownership of the returned object.
  return po::value<std::string>()->notifier([&field](const std::string& v) { field = v; });
}

// T is deduced from the field and D from the default, so the two may differ and the default
// converts to T. The option needs a value even when T is bool: --erase_screen true, not
// --erase_screen alone.
template <typename T, typename D>
po::typed_value<T>* withDefault(T& field, const D& value) {
  // A default counts as a value: store puts it in the map, marked as defaulted, and notify writes
  // it to the field although nobody gave the option.
  return po::value<T>(&field)->default_value(value);
}

// Doubles carry their default's text: printed from the value, 0.3 would read 0.29999999999999999.
po::typed_value<double>* doubleWithDefault(double& field, double value, const char* text) {
  // The field receives value while the help shows text, and nothing compares the two, so change
  // them together.
  return po::value<double>(&field)->default_value(value, text);
}

// For text that always holds something. With an empty default, as for glossary_id, "not given" and
// "given as empty" look the same in the field; optionalString keeps them apart.
po::typed_value<std::string>* stringWithDefault(std::string& field, const char* value) {
  return po::value<std::string>(&field)->default_value(value);
}

// The result is tied to o's fields by address, so o must neither move nor die before the last
// notify that uses it.
po::options_description buildDescription(TarrowOptions& o) {
  po::options_description all("Allowed Options");
  // add copies each group into the whole, so the temporaries may end with the statement. The order
  // here is the order of the sections in the help text.
  all.add(get_cli_options(o))
      .add(get_cc_options(o))
      .add(get_voro_options(o))
      .add(get_logging_options(o))
      .add(get_asr_options(o))
      .add(get_speechmatics_options(o))
      .add(get_translate_options(o))
      .add(get_secrets_options(o))
      .add(get_multichannel_options(o));
  return all;
}

// "--voropass" gives "voropass"; a text that is empty or made of dashes alone gives the empty
// string.
std::string stripDashes(const std::string& name) {
  const auto first = name.find_first_not_of('-');
  return first == std::string::npos ? std::string() : name.substr(first);
}

// The first word of a text: what a malformed line or token is shown by, so
// that a value written after it never reaches the screen.
std::string leadingName(const std::string& text) {
  // "colour = red" gives "colour", and a text without a separator is returned whole. One that
  // starts with a separator gives an empty name.
  const auto end = text.find_first_of("= \t");
  return end == std::string::npos ? text : text.substr(0, end);
}

// Boost's texts quote the offending token or line whole; those may carry a
// value, and the value may be a secret.
std::string safeErrorText(const po::error& e) {
  // The class of the exception decides the wording: an unknown name and a broken INI line are cut
  // to their first word, while a refused value is judged by the option it was meant for.
  if (const auto* unknown = dynamic_cast<const po::unknown_option*>(&e)) {
    return "unrecognised option '" + leadingName(unknown->get_option_name()) + "'";
  }
  if (const auto* syntax = dynamic_cast<const po::invalid_config_file_syntax*>(&e)) {
    return "the options configuration file contains an invalid line starting with '" +
           leadingName(syntax->tokens()) + "'";
  }
  // Validation errors quote the value they refused.
  if (const auto* invalid = dynamic_cast<const po::validation_error*>(&e)) {
    const std::string name = stripDashes(invalid->get_option_name());
    // Asks with the bare name. With its dashes left on, --voropass would match no entry of the
    // list, and the text returned would be Boost's, which quotes the value.
    if (isSecretOption(name)) return "the value given for option '" + name + "' is not accepted";
  }
  // Other options keep Boost's wording, because seeing the refused value helps the user: for
  // --num_rows abc the message shows the abc.
  return e.what();
}

// Returns names, not values, in the order of kSecretOptions rather than that of the arguments.
std::vector<std::string> secretsIn(const po::variables_map& vm) {
  std::vector<std::string> names;
  for (const char* name : kSecretOptions) {
    // count can stand for "was given" because no secret option has a default; an option with a
    // default would be counted on every run. The short form is found too, since -P is stored under
    // voropass.
    if (vm.count(name) != 0) names.emplace_back(name);
  }
  return names;
}

// Takes the bare option name. For "tulo_rev_access_token" the text offers the INI file or
// TULO_REV_ACCESS_TOKEN; voropass lacks the prefix, so its text offers the INI file alone.
std::string commandLineSecretWarning(const std::string& name) {
  std::string where = "the INI file";
  // Searching backwards from position 0 can match nowhere but at the start, which makes this a
  // prefix test.
  if (name.rfind("tulo_", 0) == 0) {
    std::string env = name;
    // The unsigned char parameter matters: toupper is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(env.begin(), env.end(), env.begin(), [](unsigned char c) { return std::toupper(c); });
    where += " or the environment variable " + env;
  }
  return "WARNING: --" + name + " was given on the command line, where other local users can read it; give it in " +
         where + " instead\n";
}

// Reads the whole INI file; empty with the error text in *error when it
// cannot be read.
std::optional<std::string> readIniFile(const std::string& path, bool& readableByOthers, std::string& error) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread might
  // start while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // fstat asks about the open descriptor, so type and mode belong to the very file read below even
  // if the path is replaced meanwhile. The directory test is needed because open accepts a
  // directory for reading.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // st starts zeroed, so after a failed fstat S_ISDIR is false and errno supplies the text. The
    // text is made before close, which may change errno.
    error = std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno);
    ::close(fd);
    return std::nullopt;
  }
  // Looks at the read bit for "others" alone: mode 0644 sets the flag, 0640 does not. It leads to
  // a warning at most, not to a refusal of the file.
  readableByOthers = (st.st_mode & S_IROTH) != 0;
  std::string text;
  char buf[4096];
  for (;;) {
    // A read may deliver fewer bytes than asked for, so a short count does not mean the end; 0
    // does.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so asking again loses nothing.
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    // The count must be passed: buf has no terminating zero, and after a short read its tail still
    // holds older bytes.
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file gives an optional that holds an empty string, which the caller parses as a file
  // without settings. nullopt is kept for failures.
  return text;
}

// Merges the INI file into the map: values already there from the command
// line stay, defaults are replaced.
bool mergeIniFile(const std::string& path, const po::options_description& description, po::variables_map& vm,
                  OptionsOutcome& out) {
  bool readableByOthers = false;
  std::string error;
  const auto text = readIniFile(path, readableByOthers, error);
  if (!text) {
    out.errorText = DavAde::string_format("The file '%s' could not be opened for reading: %s\n", path.c_str(),
                                          error.c_str());
    return false;
  }
  // If parsing or storing throws, this notify has not run, so the option fields keep what the
  // command line gave them even where the map was already partly changed.
  try {
    std::istringstream in(*text);
    // The false refuses names the description lacks, so a misspelt setting is reported instead of
    // being dropped. Names below a [section] header get the section and a dot put in front and are
    // refused likewise, as no option here contains a dot.
    const po::parsed_options parsed = po::parse_config_file(in, description, false);
    // This has to be the map that the command line was stored in, since the map knows which
    // entries are settled. With --timeout 30 given, timeout=900 in the file is ignored; without
    // it, 900 replaces the default 600.
    po::store(parsed, vm);
    // Writes the bound fields again, including those from the command line, which receive the same
    // value as before. path may refer to the conffile field itself; that optional keeps holding a
    // string with equal text, so the reference stays valid for the messages below.
    po::notify(vm);
    // Asks the parsed file rather than the map, which would also show secrets from the command
    // line. A secret in the file counts even when the command line overrides it, because it is
    // still there to be read.
    const bool holdsSecret = std::any_of(parsed.options.begin(), parsed.options.end(),
                                         [](const po::option& opt) { return isSecretOption(opt.string_key); });
    if (readableByOthers && holdsSecret) {
      out.warnings.push_back(DavAde::string_format(
          "WARNING: the INI file '%s' holds secrets and every local user can read it; make it private (chmod 600)\n",
          path.c_str()));
    }
  } catch (const po::error& e) {
    out.errorText = DavAde::string_format("Error loading settings from '%s': %s\n", path.c_str(),
                                          safeErrorText(e).c_str());
    return false;
  }
  // Set after the last step that can throw a Boost error, so a file that was refused is not
  // recorded as loaded.
  out.loadedFrom = path;
  return true;
}

}  // namespace

// Expects the long name without dashes and compares it exactly, case included. The == compares
// characters, not addresses, because name is a std::string.
bool isSecretOption(const std::string& name) {
  return std::find_if(kSecretOptions.begin(), kSecretOptions.end(),
                      [&](const char* s) { return name == s; }) != kSecretOptions.end();
}

// The bool_switch options take no value and are false unless given. conffile stays unset when
// absent, which is how parseTarrowOptions knows that there is no file to merge.
po::options_description get_cli_options(TarrowOptions& o) {
  po::options_description g("CLI Options");
  g.add_options()                                                              //
      ("help,h", po::bool_switch(&o.help), "produce help message")             //
      ("version,v", po::bool_switch(&o.version), "display version and exit")  //
      ("conffile,c", optionalString(o.conffile), "INI conf file path")         //
      ("statusfile,s", optionalString(o.statusfile), "Status file path")       //
      ("statussocket", stringWithDefault(o.statussocket, DroverSocket::kDefaultSocketPath), "Status socket path");
  return g;
}

// The ranges in these texts inform the user; parsing checks the type alone. --num_rows abc fails
// here, while --num_rows 9 arrives in the field as 9, so code that uses these fields cannot take
// the ranges for granted.
po::options_description get_cc_options(TarrowOptions& o) {
  po::options_description g("Caption Style Options");
  g.add_options()  //
      ("num_rows", withDefault(o.num_rows, 3u), "number of rows of rollup captioning to display at once (2-4)")  //
      ("base_row", withDefault(o.base_row, 15u), "CTA-608 base/bottom row for captioning (from num_rows to 15)")  //
      ("col_indent", withDefault(o.col_indent, 0u),
       "horizontal offset of captions in CTA-608 character positions - from 0 (left-most) to 28.")  //
      ("col_width", withDefault(o.col_width, 32u),
       "total horizontal width of captions (the number of total characters per line) - from 12 (least) to 32 (max "
       "in North American broadcasting workflows) 36 (max elsewhere).")  //
      ("cc_service", withDefault(o.cc_service, 1u), "CC service - use 1 for CC1/S1 and 2 for CC3/S2.")  //
      ("all_caps", withDefault(o.all_caps, false), "Whether to use all capital letters in the captioning output.")  //
      ("vision_positioning", withDefault(o.vision_positioning, false),
       "Whether to use Voro video frames for automatic positioning of captions.")  //
      ("vision_learning", withDefault(o.vision_learning, false),
       "Whether to use Voro video frames for vocabulary upload to the ASR engine.")  //
      ("erase_screen", withDefault(o.erase_screen, false),
       "Whether to erase the screen when Tulo is paused or completes captioning.")  //
      ("use_newfor", withDefault(o.use_newfor, false),
       "Whether to use the Newfor protocol to send Teletext caption data.")  //
      ("teletext_page", stringWithDefault(o.teletext_page, ""),
       "The page to output caption data to when using Newfor mode.")  //
      ("display_style", stringWithDefault(o.display_style, "rollup"), "Presentation style of captions: rollup or popon.");
  return g;
}

// The credentials have no defaults, so a missing one can be told from an empty one, whereas server
// always has a value.
po::options_description get_voro_options(TarrowOptions& o) {
  po::options_description g("Voro Options");
  g.add_options()  //
      ("voroco,C", optionalString(o.voroco),
       "company credential for logging into the caption service (omit to not connect to the caption service)")  //
      ("vorouser,U", optionalString(o.vorouser),
       "user name of the captioner account that logs into the caption service")  //
      ("voropass,P", optionalString(o.voropass), "password credential for logging into the caption service")  //
      ("voroaccesscode,A", optionalString(o.voroaccesscode), "access code to listen on and send captions to")  //
      ("server,S", stringWithDefault(o.server, kDefaultVoroServer),
       "name or ip of the caption service's connection server, with :PORT when its TLS port is not 9738");
  return g;
}

// debug is a switch and takes no value; the other three need one when given and fall back to their
// defaults when not.
po::options_description get_logging_options(TarrowOptions& o) {
  po::options_description g("Logging Options");
  g.add_options()                                                                                 //
      ("debug,d", po::bool_switch(&o.debug), "print to console instead of a log file")           //
      ("logdir", stringWithDefault(o.logdir, "./live_asr_logs"), "directory to put program daily logs")  //
      ("logprefix", stringWithDefault(o.logprefix, "tulo"), "prefix for daily log file name")    //
      ("archiveprefix", stringWithDefault(o.archiveprefix, "tulo"), "prefix for daily archive file name");
  return g;
}

// The filter and event options take a value instead of being switches because several default to
// true, and a switch could not turn those off: --music_events false does. substitution_map is
// stored as the text given; its JSON is not looked at here.
po::options_description get_asr_options(TarrowOptions& o) {
  po::options_description g("ASR Options");
  g.add_options()  //
      ("custom_model", optionalString(o.custom_model), "Custom vocabulary model name for ASR engine")  //
      ("customization_weight", doubleWithDefault(o.customization_weight, 0.3, "0.3"),
       "Relative weight between custom vocabulary and base model, for engines supporting this parameter")  //
      ("base_model", optionalString(o.base_model),
       "language base model name. Watson: en-US_Multimedia (default), en-GB_Telephony, es-ES_Multimedia, en-US (large "
       "speech model), "
       "speechmatics: language pack (en-US, en-GB, en-AU, en, es, fr, ja, de, hi, nl, ru, it, pt), amazon: en-US, "
       "es-US, en-AU, en-GB, fr-FR, fr-CA, Rev: only English, value not checked currently")  //
      ("timeout", withDefault(o.timeout, 600),
       "A timeout (in seconds) for this program to terminate if no audio is received on the Voro access code or no "
       "dialog is recognized from the audio program. Can help avoid unwanted Tulo bills due to forgetting to "
       "terminate the service, etc. Use -1 to avoid ever having a timeout.")  //
      ("engine", optionalString(o.engine), "Code for the ASR engine to use.")  //
      ("acoustic_model", optionalString(o.acoustic_model),
       "Optional acoustic model name for ASR engine, for engines that support a specific acoustic model "
       "parameter.")  //
      ("profanity_filter", withDefault(o.profanity_filter, true),
       "If the engine has a settable profanity filter, turn it on or off")  //
      ("substitution_map", optionalString(o.substitution_map),
       "Optional list of explicit phrase substitutions (formatted as {\"substitutions\": [{\"word\": \"tramp\", "
       "\"substitution\": \"Quendal\", \"caseSensitive\": false}]}).")  //
      ("audio_events", withDefault(o.audio_events, false), "Enable to display audio events.")  //
      ("music_events", withDefault(o.music_events, true), "Enable to display music audio events.")  //
      ("applause_events", withDefault(o.applause_events, true), "Enable to display applause audio events.")  //
      ("laughter_events", withDefault(o.laughter_events, true), "Enable to display laughter audio events.");
  return g;
}

// Choices such as sm_type, max_delay_mode and diarization_style are plain strings, so a misspelt
// one passes parsing and reaches its field as typed.
po::options_description get_speechmatics_options(TarrowOptions& o) {
  po::options_description g("Speechmatics Options");
  g.add_options()  //
      ("disfluency_filter", withDefault(o.disfluency_filter, true), "Turn disfluency filter on or off")  //
      ("domain_lang", stringWithDefault(o.domain_lang, ""),
       "Domain language pack that enhances the transcription language")  //
      ("sm_ip", stringWithDefault(o.sm_ip, kDefaultSpeechmaticsAddress),
       "Speechmatics virtual machine IP address or hostname")  //
      ("sm_type", stringWithDefault(o.sm_type, "vm"),
       "Either 'saas' for SaaS, 'container' for the Docker container, or 'vm' for the VM / Real Time Appliance. "
       "There seems to be some feature differences in initial integration")  //
      ("max_delay", doubleWithDefault(o.max_delay, 3.5, "3.5"),
       "Maximum delay of dynamic transcripts with respect to the incoming audio stream (0.7 to 4.0).")  //
      ("max_delay_mode", stringWithDefault(o.max_delay_mode, "flexible"), "\"fixed\" or \"flexible\"")  //
      ("additional_vocab", optionalString(o.additional_vocab),
       "Path to JSON file containing a list of additional words (formatted as {\"additional_vocab\" : "
       "[{\"content\": \"cat\", \"sounds_like\": [\"kat\", \"cat\"]}, {\"content\": \"mim\", \"sounds_like\": "
       "[\"meem\"]}]}) to be added to the standard recognition vocabulary for this recognition session. A word can "
       "also be a phrase, as long as individual words in the phrase are separated by spaces.")  //
      ("sm_diarization", withDefault(o.sm_diarization, false),
       "Turn on AI diarization settings for Speechmatics engine")  //
      ("sm_diarization_version", stringWithDefault(o.sm_diarization_version, "speaker"),
       "Options: \"speaker\" (the service no longer offers \"speaker_change\")")  //
      ("diarization_style", stringWithDefault(o.diarization_style, "CHEVRON_NEWLINE"),
       "Set the style for speaker change display (CHEVRON_NEWLINE, COLOR_CHANGE, MULTICOLOR_CHANGE).")  //
      ("speaker_change_sensitivity", doubleWithDefault(o.speaker_change_sensitivity, 0.4, "0.4"), "Speaker change sensitivty")  //
      ("punctuation_sensitivity", doubleWithDefault(o.punctuation_sensitivity, 0.5, "0.5"), "Punctuation sensitivity (0.0 to 1.0)")  //
      ("sm_enhanced", withDefault(o.sm_enhanced, false),
       "Turn on Speechmatics 'enhanced' models - requires extra cost license")  //
      ("sm_confidence_log", withDefault(o.sm_confidence_log, false), "Turn on Speechmatics confidence score logging")  //
      ("assemblyai_speech_model", optionalString(o.assemblyai_speech_model),
       "AssemblyAI streaming model (universal-streaming-english, universal-streaming-multilingual, whisper-rt, "
       "u3-rt-pro, universal-3-5-pro, universal-3-6-pro); default: universal-streaming-english, or "
       "universal-streaming-multilingual for a base_model in es, fr, de, it or pt");
  return g;
}

// translate_to, no_translate_map and tts_engine stay unset when absent. translate_from always
// holds a code, so its having a value does not show that the user gave one.
po::options_description get_translate_options(TarrowOptions& o) {
  po::options_description g("Translation Options");
  g.add_options()  //
      ("translate_from", stringWithDefault(o.translate_from, "en"), "Language code for the source language from CC1")  //
      ("translate_to", optionalString(o.translate_to),
       "Language code for the destination language to be written to the target access code")  //
      ("translate_decode_608_service", withDefault(o.translate_decode_608_service, 1u),
       "CEA 608 service number for the source captions in the stream. CC1 typically first language, CC3 second, "
       "etc")  //
      ("no_translate_map", optionalString(o.no_translate_map),
       "Optional list of words to never translate (formatted as {\"noTranslate\": [{\"phrase\": \"Dove\", "
       "\"caseSensitive\": true}, {\"phrase\": \"Visual Code Studio\",\"caseSensitive\": false}]}).")  //
      ("context", withDefault(o.context, true), "Turn DeepL Translate's context parameter on or off")  //
      ("tone", stringWithDefault(o.tone, "formal"), "Change DeepL Translate's tone to 'formal' or 'informal'")  //
      ("tts_engine", optionalString(o.tts_engine), "Code for the TTS (spoken subtitles or dubbing) engine to use")  //
      ("glossary_id", stringWithDefault(o.glossary_id, ""), "Custom glossary model ID for the specified Translate engine");
  return g;
}

// Each name here must also stand in kSecretOptions; one left out would bring no warning, and an
// error could quote its value. The names must keep the prefix "tulo_", from which
// commandLineSecretWarning derives the environment variable it suggests.
po::options_description get_secrets_options(TarrowOptions& o) {
  po::options_description g("Secret Key Options");
  g.add_options()                                                                                   //
      ("tulo_amazon_access_key_id", optionalString(o.tulo_amazon_access_key_id), "Tulo Amazon secret")  //
      ("tulo_amazon_secret_access_key", optionalString(o.tulo_amazon_secret_access_key), "Tulo Amazon secret")  //
      ("tulo_amazon_session_token", optionalString(o.tulo_amazon_session_token),
       "Tulo Amazon session token, with temporary credentials only")  //
      ("tulo_amazon_rekognition_access_key_id", optionalString(o.tulo_amazon_rekognition_access_key_id),
       "Tulo Amazon Rekognition secret")  //
      ("tulo_amazon_rekognition_secret_access_key", optionalString(o.tulo_amazon_rekognition_secret_access_key),
       "Tulo Amazon Rekognition secret")  //
      ("tulo_amazon_rekognition_session_token", optionalString(o.tulo_amazon_rekognition_session_token),
       "Tulo Amazon Rekognition session token, with temporary credentials only")  //
      ("tulo_microsoft_subscription_key", optionalString(o.tulo_microsoft_subscription_key),
       "Tulo Microsoft subscription secret")                                                       //
      ("tulo_watson_secret_key", optionalString(o.tulo_watson_secret_key), "Tulo Watson secret")  //
      ("tulo_rev_access_token", optionalString(o.tulo_rev_access_token), "Tulo Rev secret")       //
      ("tulo_assemblyai_access_token", optionalString(o.tulo_assemblyai_access_token), "AssemblyAI secret")  //
      ("tulo_speechmatics_saas_access_token", optionalString(o.tulo_speechmatics_saas_access_token),
       "Speechmatics secret");
  return g;
}

// The two lists accept several values after one option name and stay empty when not given. Lists
// from the two sources are not joined: labels on the command line replace those in the INI file.
// The number of labels is not compared with num_channels_audio here.
po::options_description get_multichannel_options(TarrowOptions& o) {
  po::options_description g("Multiple Audio Channel Options");
  g.add_options()  //
      ("num_channels_audio", withDefault(o.num_channels_audio, 1u),
       "Number of audio channels to collect from remote Voro encoder. Each one may represent a different "
       "microphone and all will be combined into a single stream of caption text.")  //
      ("speaker_label", po::value<std::vector<std::string>>(&o.speaker_label)->multitoken(),
       "Speaker label to append to the beginning each time audio channel activity switches. The labels are used "
       "to mark each channel in the order given. Please include each label with full intended punctuation, for "
       "example '>> Tav: '")  //
      ("speaker_color_mode", po::bool_switch(&o.speaker_color_mode),
       "Flag to set speaker differentiation to occur through colored text instead of by new lines. Use with "
       "--speaker_color arguments for each audio channel. Stored only: the captions are not drawn in colour "
       "(speakers are marked by their labels and new lines)")  //
      ("speaker_color", po::value<std::vector<unsigned>>(&o.speaker_color)->multitoken(),
       "Use with --color_mode flag. The colors are used to mark each channel in the order given. The color codes "
       "follow CEA-608, i.e. 0=white,1=green,2=blue,3=cyan,4=red,5=yellow,6=magenta. Stored only: the captions "
       "are not drawn in these colours");
  return g;
}

// Binds the groups to a throwaway record. Printing needs just the names, texts and defaults, and
// without a notify the record is not written to.
std::string tarrowOptionsDescription() {
  TarrowOptions unused;
  std::ostringstream out;
  out << buildDescription(unused);
  return out.str();
}

// Neither prints nor ends the process: the caller gets the action to take, the texts and the
// warnings in the outcome and acts on them.
OptionsOutcome parseTarrowOptions(int argc, const char* const argv[]) {
  OptionsOutcome out;
  const po::options_description description = buildDescription(out.options);
  // One map serves both sources, because its entries remember whether a value was given or is a
  // default.
  po::variables_map vm;
  try {
    // No positional options: a bare word on the command line is an error.
    po::store(po::command_line_parser(argc, argv).options(description).positional({}).run(), vm);
    // store has filled the map alone; the fields are written here. When an argument is refused,
    // store throws first and out.options stays as it was constructed.
    po::notify(vm);
  } catch (const po::error& e) {
    out.action = OptionsOutcome::Action::kError;
    out.errorText = "Error parsing arguments: " + safeErrorText(e) + "\n";
    // Tells bad arguments from a bad INI file, which also ends in kError but leaves this flag
    // alone.
    out.commandLineError = true;
    return out;
  }
  // Tested before the INI file is opened, so --help works even with an unreadable conffile, and a
  // help entry inside the file comes too late to have an effect here. When --help and --version
  // are both given, help wins.
  if (out.options.help) {
    out.action = OptionsOutcome::Action::kHelp;
    std::ostringstream text;
    text << description;
    out.helpText = text.str();
    return out;
  }
  if (out.options.version) {
    out.action = OptionsOutcome::Action::kVersion;
    return out;
  }
  // Has to run before the merge, which puts the file's secrets into the same map. Afterwards a key
  // kept in the INI file, as the warning advises, would be reported as given on the command line.
  for (const auto& name : secretsIn(vm)) out.warnings.push_back(commandLineSecretWarning(name));
  // The test on the left guards the dereference. Warnings gathered so far stay in out when the
  // merge fails. A conffile entry inside the file loses to the path from the command line, so one
  // INI file cannot lead to another.
  if (out.options.conffile && !mergeIniFile(*out.options.conffile, description, vm, out)) {
    out.action = OptionsOutcome::Action::kError;
  }
  return out;
}
