#pragma once
// The caption track's settings, filled once at start-up from the options and
// kept for the whole run. The track reads them in its constructor and keeps
// the two pointed-to records and the substitution trees by pointer; it owns
// none of them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class SubstitutionNode;
class WordList;
struct AsrProviderInitParams;
struct CaptionFormatterInitParams;

struct SingleCaptionTrackInitParams {
  // Audio channels to caption, 1 to 6.
  unsigned num_channels_audio = 1;
  // A channel without a label takes its colour from vnColors.
  bool bColorModeNoNewLine = false;
  // Speaker label of channel i at index i.
  std::vector<std::string> vsLabels;
  // Colour code of channel i at index i.
  std::vector<unsigned> vnColors;
  // Phrase substitution trees handed to every recogniser track.
  SubstitutionNode* substSensTreeRoot = nullptr;
  SubstitutionNode* substInsensTreeRoot = nullptr;
  // Caption service of the screen erase commands.
  unsigned ccService = 1;
  // Erase the displayed captions when standby begins and at shut-down.
  bool eraseScreen = false;
  // Send as Newfor teletext subtitles on teletextPage.
  bool useNewfor = false;
  uint16_t teletextPage = 0;
  // The recogniser's base model; Newfor takes its teletext language from it.
  std::string baseModel;
  CaptionFormatterInitParams* pCaptionFormatterIP = nullptr;
  AsrProviderInitParams* pProviderSettings = nullptr;

  // Caption bytes held while the connection is down: the oldest go once
  // they are older than this, or once the held bytes exceed the size.
  unsigned holdBufferMaxAgeSecs = 30;
  size_t holdBufferMaxBytes = 64 * 1024;

  // Told of each list as the read-speed limiter lets it out, on the track's
  // thread; the program leaves it unset (a benchmark stamps the releases).
  std::function<void(const WordList&, size_t audioChannelIdx)> onReadSpeedRelease;
};
