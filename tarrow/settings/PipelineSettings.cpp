/*
 * Turns the parsed options into the linked records the captioning run starts from. init_settings
 * makes the context that keeps them, then get_tarrow_init_params builds the top record, which
 * points to the caption track's record, which in turn points to the provider's and formatter's
 * records and the substitution trees. A setting that fails a check is reported through the
 * context, and the code after the check counts on not being reached. Besides the records, the top
 * builder also changes static state of WordInfo.
 */
#include "PipelineSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "AsrSettings.h"
#include "CaptionPlacement.h"
#include "LogPrint.h"
#include "ModelDataLocale.h"
#include "NetUtils.h"
#include "SubstitutionTree.h"
#include "VocabularyFile.h"
#include "WordInfo.h"

namespace {

// The refusal of zero channels in get_single_caption_track_init_params spells out "1 to 6", so
// change both together.
constexpr unsigned kMaxAudioChannels = 6;
// The rows of roll-up captions shown at once, as --help says.
constexpr unsigned kMinRollUpRows = 2;
constexpr unsigned kMaxRollUpRows = 4;
// The narrowest window --help allows: fewer columns cut words across rows,
// and none at all puts every character on a row of its own.
constexpr unsigned kMinCaptionColumns = 12;

// Languages whose captions get no "." or "-" of the formatter's own.
constexpr const char* kNoEnglishPunctuationLanguages[] = {"ja",  "zh", "cmn", "th", "am", "hi", "my", "hy", "as", "bho",
                                                          "doi", "km", "mai", "ne", "or", "pa", "sa", "sd", "ti", "ur"};

// rfind with position 0 tries the start of the text and nowhere else, so a long text is not
// searched through.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// "en", or the base model, or the translation's target language.
std::string captionLanguageOf(const TarrowOptions& options) {
  // The translation target wins because it is the language the viewer reads: with base_model en-US
  // and translate_to ja the captions follow the rules for "ja".
  if (options.translate_to) return *options.translate_to;
  if (options.base_model) return *options.base_model;
  return "en";
}

[[noreturn]] void stopOnTeletextPage(const std::string& page, const std::string& reason,
                                     const SettingsContext& context) {
  // The [[noreturn]] promise holds only while context.stop does not come back. parseTeletextPage
  // leans on it: its catch blocks would otherwise fall through with value still 0.
  SettingsFailure failure;
  failure.stop = SettingsFailure::Stop::kNow;
  failure.printed = "Failed to convert string teletext_page = " + page + " to an unsigned short.\n" + reason + "\n";
  context.stop(failure);
}

// The page as hexadecimal (leading blanks, a sign and "0x" allowed); only
// pages 0 to 0xFFFF exist.
uint16_t parseTeletextPage(const std::string& page, const SettingsContext& context) {
  // Caught ahead of std::stoi so that a forgotten page gets a message of its own, not a failed
  // conversion.
  if (page.empty()) {
    SettingsFailure failure;
    failure.stop = SettingsFailure::Stop::kNow;
    failure.printed = "teletext_page is required to be non-empty when use_newfor = true\n";
    context.stop(failure);
  }
  int value = 0;
  size_t used = 0;
  try {
    // Base 16 makes "888" the number 2184. "FFFFFFFF" does not fit an int and ends in the
    // out_of_range branch.
    value = std::stoi(page, &used, 16);
  } catch (const std::invalid_argument& e) {
    stopOnTeletextPage(page, std::string("Invalid argument: ") + e.what(), context);
  } catch (const std::out_of_range& e) {
    stopOnTeletextPage(page, std::string("Out of range: ") + e.what(), context);
  }
  // std::stoi stops quietly at the first character it cannot use: "12G" converts as 0x12 with used
  // at 2 of 3, and this comparison refuses it. A trailing blank is refused the same way.
  if (used != page.size()) stopOnTeletextPage(page, "Invalid hexadecimal string.", context);
  // An int holds more than the field does, so the cast below needs this check: "10000" is 65536
  // and would wrap to page 0, and "-1" would become 65535.
  if (value < 0 || value > std::numeric_limits<uint16_t>::max()) {
    stopOnTeletextPage(page, "Out of range: teletext pages run from 0 to 0xFFFF.", context);
  }
  return static_cast<uint16_t>(value);
}

// The substitution file into the trees, whole or not at all.
void readSubstitutionFile(const std::string& path, SubstitutionTrees& trees, const SettingsContext& context) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    context.stopWithLogLine("Substitution file '" + path + "' cannot be read: " + std::strerror(errno) + "\n");
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  if (!trees.addFromJson(text.str(), error)) {
    context.stopWithLogLine("Substitution file '" + path + "' was refused: " + oneLineJsonError(error) + "\n");
  }
}

void printSubstitutionTrees(const SubstitutionTrees& trees) {
  std::cout << "Printing case sensitive substitution node tree\n";
  trees.caseSensitiveRoot()->debugPrint();
  std::cout << "Printing case insensitive substitution node tree\n";
  trees.caseInsensitiveRoot()->debugPrint();
}

// A style that matches none of the names gets CHEVRON_NEWLINE, with no message.
speaker_display_type speakerDisplayOf(const std::string& style) {
  if (style == "COLOR_CHANGE") return COLOR_CHANGE;
  if (style == "MULTICOLOR_CHANGE") return MULTICOLOR_CHANGE;
  if (style == "DASH_NEWLINE") return DASH_NEWLINE;
  return CHEVRON_NEWLINE;
}

}  // namespace

TarrowInitParams* get_tarrow_init_params(const TarrowOptions& options, SettingsContext& context) {
  if (options.statusfile) {
    VoroAPI::log->printToLog("WARNING: the option statusfile is not used; its value changes nothing\n");
  }
  auto* record = context.keep<TarrowInitParams>();
  record->timeout = options.timeout;
  record->ccOutputService = options.cc_service;
  // The track record comes first, and with it the provider and formatter checks, so a fault in
  // those is reported before one in the teletext page.
  record->pSingleCaptionTrackIP = get_single_caption_track_init_params(options, context);
  record->bVisionPositioning = options.vision_positioning;
  record->bVisionLearning = options.vision_learning;
  record->ccDecoderService = options.translate_decode_608_service;
  record->useNewfor = options.use_newfor;
  record->sendAudioContributionTrack = options.tts_engine && !options.tts_engine->empty();
  // Without use_newfor the page text is not looked at, so a malformed one does not stop the
  // start-up.
  if (record->useNewfor) record->teletextPage = parseTeletextPage(options.teletext_page, context);
  // The track was built before the page was parsed, so both Newfor fields are copied into it here.
  // These lines have to stay below the parse.
  record->pSingleCaptionTrackIP->useNewfor = record->useNewfor;
  record->pSingleCaptionTrackIP->teletextPage = record->teletextPage;

  // A static member, so the symbol holds for the whole process and not just for this record. Other
  // styles leave it as it is.
  if (options.diarization_style == "DASH_NEWLINE") WordInfo::speakerChangeSymbol = "-";
  const std::string language = captionLanguageOf(options);
  // Also selects the list that WordInfo uses; the returned name serves the log line alone.
  const std::string listName = WordInfo::useRejectionWordsFor(language);
  VoroAPI::log->printToLog("Loaded %s rejection words (%s)\n", listName.c_str(), language.c_str());
  return record;
}

SingleCaptionTrackInitParams* get_single_caption_track_init_params(const TarrowOptions& options,
                                                                   SettingsContext& context) {
  // The channel count is checked before any record is built, so a bad count is the first thing
  // reported.
  if (options.num_channels_audio > kMaxAudioChannels) {
    context.stopWithLogLine("Invalid number of audio channels for listening\n");
  }
  if (options.num_channels_audio == 0) {
    context.stopWithLogLine("Invalid number of audio channels for listening: num_channels_audio must be 1 to 6\n");
  }
  AsrProviderInitParams* providerSettings = get_asr_init_params(options, context);
  CaptionFormatterInitParams* formatterSettings = get_caption_formatter_init_params(options, context);

  auto* record = context.keep<SingleCaptionTrackInitParams>();
  record->vsLabels = options.speaker_label;
  record->vnColors = options.speaker_color;
  record->bColorModeNoNewLine = options.speaker_color_mode;

  // Has to precede the trees: they fold case through this locale, and the message names the facet
  // they need.
  if (!modelDataLocaleCanLower()) {
    context.stopWithLogLine(
        "modelDataLocale must have a boost::locale::converter facet installed before Substitution Trees can be "
        "created.\n");
  }
  // Made even without a substitution file, so the record gets its roots from a real object either
  // way. The roots belong to the trees, which is why the context keeps the trees.
  auto* trees = context.keep<SubstitutionTrees>();
  if (options.substitution_map) readSubstitutionFile(*options.substitution_map, *trees, context);
  if (options.debug) printSubstitutionTrees(*trees);

  record->num_channels_audio = options.num_channels_audio;
  record->pCaptionFormatterIP = formatterSettings;
  record->substSensTreeRoot = trees->caseSensitiveRoot();
  record->substInsensTreeRoot = trees->caseInsensitiveRoot();
  record->ccService = options.cc_service;
  record->eraseScreen = options.erase_screen;
  record->pProviderSettings = providerSettings;
  // The default here is "en-US", while captionLanguageOf falls back to "en"; the two serve
  // different readers.
  record->baseModel = options.base_model.value_or("en-US");
  return record;
}

CaptionFormatterInitParams* get_caption_formatter_init_params(const TarrowOptions& options, SettingsContext& context) {
  if (options.num_rows < kMinRollUpRows || options.num_rows > kMaxRollUpRows) {
    // Said before anything is built: a window of another height is not what
    // the operator asked for, so it is not quietly made one.
    SettingsFailure failure;
    // The same text goes to the operator and to the log, so the refusal can be found in either
    // place.
    failure.printed = DavAde::string_format("num_rows = %u is refused: from %u to %u rows are shown at once\n",
                                            options.num_rows, kMinRollUpRows, kMaxRollUpRows);
    failure.logged = failure.printed;
    context.stop(failure);
  }
  std::printf("main all caps: %d\n", options.all_caps ? 1 : 0);
  auto* placement = context.keep<CaptionPlacement>(options.base_row, options.num_rows, options.col_width,
                                                   options.col_indent, options.use_newfor);
  // Judged on the window as clamped (the indent takes its columns from the
  // width); later moves of the window keep their own clamping.
  if (placement->colWidth < kMinCaptionColumns) {
    SettingsFailure failure;
    failure.printed = DavAde::string_format(
        "col_width = %u with col_indent = %u is refused: it leaves %u columns for text, at least %u are needed\n",
        options.col_width, options.col_indent, placement->colWidth, kMinCaptionColumns);
    failure.logged = failure.printed;
    context.stop(failure);
  }
  auto* record = context.keep<CaptionFormatterInitParams>();
  record->pCaptionPlacement = placement;
  record->ccService = options.cc_service;
  record->bAllCaps = options.all_caps;
  record->useNewfor = options.use_newfor;
  // Any other display_style leaves the value the record was constructed with.
  if (options.display_style == "popon") record->displayStyle = POPON;

  const std::string language = captionLanguageOf(options);
  for (const char* prefix : kNoEnglishPunctuationLanguages) {
    // Matching by prefix lets regional codes count: "ja-JP" is caught by "ja" and "zh-CN" by "zh".
    // The flag is only ever cleared here.
    if (startsWith(language, prefix)) record->useEngPunctuation = false;
  }
  // 120000 ms is two minutes. The test needs the engine option to be present; without it the
  // record keeps its own gap.
  if (options.engine && *options.engine == "microsoft") record->gapTimeForNewLine_ms = 120000;
  record->speakerDisplay = speakerDisplayOf(options.diarization_style);
  return record;
}

VoroInitParams get_voro_init_params(const TarrowOptions& options) {
  // An option that is not given becomes an empty string, and nothing is checked or refused at this
  // point.
  return VoroInitParams(options.voroco.value_or(""), options.vorouser.value_or(""), options.voropass.value_or(""),
                        options.voroaccesscode.value_or(""), options.server);
}

TarrowInitParams* init_settings(const TarrowOptions& options) { return init_settings(options, {}); }

// The context is made on the first call and never deleted, so the records stay valid even while
// the process shuts down. A later call reuses it, and the speechOutput passed then is not taken
// up.
TarrowInitParams* init_settings(const TarrowOptions& options, send_generated_audio_handler_type speechOutput) {
  // The engine keeps pointers into these records for the whole run.
  static auto* context = new SettingsContext(report_settings_failure, processEnvironment, std::move(speechOutput));
  return get_tarrow_init_params(options, *context);
}
